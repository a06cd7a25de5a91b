-- Rigs, their device groups and the per-(rig, user) cloud-sync markers.
CREATE TABLE rigs (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, scope_mode TEXT NOT NULL,
  selected_universes_json TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE groups (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, rigId TEXT NOT NULL,
  name TEXT NOT NULL, deviceIds TEXT NOT NULL DEFAULT '[]', color TEXT, UNIQUE (rigId, id));
CREATE TABLE rig_cloud_sync (rig_id TEXT NOT NULL, user_id TEXT NOT NULL,
  pending_reset_event_id TEXT, pending_reset_rig_name TEXT NOT NULL DEFAULT '',
  pending_reset_at TEXT NOT NULL DEFAULT '', PRIMARY KEY (rig_id, user_id));

-- Version 0 of the store: the engine side. Never changed once released; later changes go
-- into migrations/NNNN_name.sql.
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL,
  checksum TEXT NOT NULL, applied_at TEXT NOT NULL);
CREATE TABLE metadata (key TEXT PRIMARY KEY, description TEXT, value TEXT NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, description TEXT, value TEXT NOT NULL);
CREATE TABLE devices (
  seq INTEGER PRIMARY KEY, id TEXT NOT NULL, rigId TEXT NOT NULL,
  json TEXT NOT NULL,
  docHash TEXT,
  deleted INTEGER NOT NULL DEFAULT 0,
  stableId TEXT, rdmUid TEXT, deviceName TEXT, rdmDeviceLabel TEXT, ipAddress TEXT,
  subnetMask TEXT, macAddress TEXT, position INTEGER, modelDescription TEXT,
  manufacturerLabel TEXT, sensorCount INTEGER, softwareLabel TEXT, nodeType TEXT,
  connectionStatus TEXT, isTolvex INTEGER,
  portsJson TEXT, networkInterfacesJson TEXT, dmxPersonalitiesJson TEXT, slotsJson TEXT,
  sensorsJson TEXT, protocolsJson TEXT, productDetailsJson TEXT, availableLanguagesJson TEXT,
  tolvexInfoJson TEXT,
  UNIQUE (rigId, id));
CREATE TABLE server_state (seq INTEGER PRIMARY KEY, rigId TEXT NOT NULL, savedAt TEXT NOT NULL,
  reason TEXT NOT NULL, universeMap TEXT NOT NULL DEFAULT '{}', lastUpdateTimestamp TEXT);
CREATE INDEX server_state_rig ON server_state (rigId, seq);
CREATE TABLE device_activity_log (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,
  rigId TEXT NOT NULL, deviceId TEXT NOT NULL, ts INTEGER NOT NULL, type TEXT NOT NULL,
  priority TEXT, summary TEXT NOT NULL, details TEXT, source TEXT, requestId TEXT,
  metadata TEXT);
CREATE INDEX device_activity_log_device ON device_activity_log (rigId, deviceId, ts);
CREATE INDEX device_activity_log_ts ON device_activity_log (ts);
CREATE TABLE sensor_history (seq INTEGER PRIMARY KEY, rigId TEXT NOT NULL,
  deviceId TEXT NOT NULL, sensorId INTEGER NOT NULL, ts INTEGER NOT NULL, value REAL,
  rawValue INTEGER);
CREATE INDEX sensor_history_ts ON sensor_history (ts);
CREATE TABLE universe_history (seq INTEGER PRIMARY KEY, rigId TEXT NOT NULL,
  protocol TEXT NOT NULL, universeId INTEGER NOT NULL, channel INTEGER NOT NULL,
  ts INTEGER NOT NULL, value INTEGER NOT NULL);
CREATE INDEX universe_history_ts ON universe_history (ts);

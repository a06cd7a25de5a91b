-- Offline user accounts, every registration proof ever used, and the shared dashboard
-- workspace. Time columns hold '' or UTC "%Y-%m-%dT%H:%M:%SZ" only, so that comparing their
-- texts compares times.
CREATE TABLE user_accounts (uid TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL DEFAULT '', auth_provider TEXT NOT NULL,
  password_algorithm TEXT NOT NULL DEFAULT '', password_hash TEXT, password_salt TEXT,
  password_iterations INTEGER,
  offline_expires_at TEXT NOT NULL DEFAULT '' CHECK (offline_expires_at = '' OR
    (length(offline_expires_at) = 20 AND offline_expires_at GLOB
     '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z')),
  ticket_hash TEXT,
  ticket_expires_at TEXT NOT NULL DEFAULT '' CHECK (ticket_expires_at = '' OR
    (length(ticket_expires_at) = 20 AND ticket_expires_at GLOB
     '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z')),
  failed_attempts INTEGER NOT NULL DEFAULT 0 CHECK (failed_attempts >= 0),
  lockout_until TEXT NOT NULL DEFAULT '' CHECK (lockout_until = '' OR
    (length(lockout_until) = 20 AND lockout_until GLOB
     '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z')),
  last_login_at TEXT NOT NULL DEFAULT '' CHECK (last_login_at = '' OR
    (length(last_login_at) = 20 AND last_login_at GLOB
     '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z')),
  registration_proof_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL CHECK (created_at = '' OR
    (length(created_at) = 20 AND created_at GLOB
     '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z')),
  updated_at TEXT NOT NULL CHECK (updated_at = '' OR
    (length(updated_at) = 20 AND updated_at GLOB
     '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z')));
CREATE UNIQUE INDEX user_accounts_ticket ON user_accounts (ticket_hash)
  WHERE ticket_hash IS NOT NULL;
-- Kept for good, so a proof cannot be used again once its account registered anew.
CREATE TABLE used_registration_proofs (proof_id TEXT PRIMARY KEY, uid TEXT NOT NULL,
  used_at TEXT NOT NULL CHECK (used_at = '' OR
    (length(used_at) = 20 AND used_at GLOB
     '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z')));
CREATE TABLE dashboard_workspaces (scope TEXT PRIMARY KEY, schema_version INTEGER NOT NULL,
  revision INTEGER NOT NULL, document TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')) CHECK (
    updated_at = '' OR (length(updated_at) = 20 AND updated_at GLOB
     '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z')));

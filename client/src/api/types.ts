// The parts of the server's JSON documents that the client reads. Everything is optional on
// purpose: a document from the network is checked where it is used, never trusted.

export interface PortJson {
  index?: number;
  total?: number;
  isOutput?: boolean;
  protocol?: string;
  universe?: number;
  target?: string;
  portName?: string;
}

export interface ProtocolStatusJson {
  protocol?: string;
  connectionState?: string;
  lastSeenTimestamp?: string;
}

export interface TolvexSummaryJson {
  firmwareVersion?: string;
  webVersion?: string;
  hasUpgradeAvailable?: boolean;
}

export interface DeviceJson {
  id?: string;
  stableId?: string;
  rdmUid?: string;
  deviceName?: string;
  rdmDeviceLabel?: string;
  artnetLongName?: string;
  ipAddress?: string;
  macAddress?: string;
  dmxUniverse?: number;
  dmxAddress?: number;
  dmxFootprint?: number;
  modelDescription?: string;
  modelId?: string;
  manufacturerLabel?: string;
  softwareLabel?: string;
  nodeType?: string;
  ports?: PortJson[];
  connectionStatus?: string;
  protocols?: ProtocolStatusJson[];
  lastSeen?: string;
  isTolvex?: boolean;
  tolvexInfo?: TolvexSummaryJson;
  position?: number;
  readOnly?: boolean;
  identifying?: boolean;
  problematic?: boolean;
  problemReason?: string;
  wrongSubnet?: boolean;
}

export interface ProtocolModeJson {
  name?: string;
  mode?: string;
}

export interface LiveMetadataJson {
  isValidGraph?: boolean;
  protocolModes?: ProtocolModeJson[];
  discovery?: { startupDurationSeconds?: number; isDiscovering?: boolean; signet?: unknown };
  sensorPolling?: { mode?: string; intervalSeconds?: number; allowPassiveTransport?: boolean };
  protocolErrors?: { id?: string; protocol?: string; message?: string; timestamp?: string }[];
  portConflicts?: { id?: string; port?: number; protocol?: string; timestamp?: string }[];
}

export interface LiveDataJson {
  devices?: DeviceJson[];
  disconnected?: DeviceJson[];
  networkInterfaces?: unknown[];
  metadata?: LiveMetadataJson;
  settings?: { hideController?: boolean } & Record<string, unknown>;
  groups?: unknown[];
}

export interface LiveResponseJson {
  data?: LiveDataJson;
  status?: string;
  sessionId?: string;
}

export interface RigJson {
  id: string;
  name: string;
  scopeMode: string;
  selectedUniverses: number[];
  createdAt?: string;
  updatedAt?: string;
}

export interface RigRuntimeJson {
  runtimeState?: string;
  discoveryState?: string;
  complete?: boolean;
  generation?: number;
  mode?: string;
  activeRigId?: string;
  error?: string;
}

export interface SessionUserJson {
  id?: string;
  email?: string;
  name?: string;
  guest?: boolean;
}

export interface AuthStateJson {
  userAccountsEnabled?: boolean;
  singleUserLockHeld?: boolean;
  lockedEmail?: string;
  lastAccountEmail?: string;
  hasOfflineAccount?: boolean;
  offlinePasswordAvailable?: boolean;
  offlineExpiresAt?: string;
}

// The demo server's runtime document (GET /api/server/state); the server program has none.
export interface RuntimeControlJson {
  state?: string;
  paused?: boolean;
  sceneId?: unknown;
  responderCount?: number;
  connectedCount?: number;
  resetAvailable?: boolean;
  failureMessage?: string;
}

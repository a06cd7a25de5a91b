"use strict";
// The device's own page: one script, one view per path, every change through the JSON API.

const TOGGLEABLE_PIDS = [
  "QUEUED_MESSAGE", "SUPPORTED_PARAMETERS", "DEVICE_INFO", "DEVICE_MODEL_DESCRIPTION",
  "MANUFACTURER_LABEL", "DEVICE_LABEL", "SOFTWARE_VERSION_LABEL", "DMX_PERSONALITY",
  "DMX_START_ADDRESS", "SENSOR_DEFINITION", "SENSOR_VALUE", "RECORD_SENSORS", "IDENTIFY_DEVICE",
];

const app = document.getElementById("app");
const statusLine = document.getElementById("status");

function showStatus(text, isError) {
  statusLine.textContent = text;
  statusLine.className = isError ? "error" : "";
}

// Resolves with the parsed reply; a refusal rejects with the server's error text.
async function api(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = typeof body === "string" ? body : JSON.stringify(body);
  }
  const response = await fetch(path, options);
  const text = await response.text();
  let value = null;
  try { value = JSON.parse(text); } catch (e) { value = text; }
  if (!response.ok) {
    throw new Error(value && value.error ? value.error : response.status + " " + text);
  }
  return value;
}

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key === "checked") node.checked = value;
    else if (key === "value") {
      // The attribute too, so a saved or dumped page shows what the field holds.
      node.setAttribute("value", value);
      node.value = value;
    }
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child !== null && child !== undefined) {
      node.append(typeof child === "object" ? child : String(child));
    }
  }
  return node;
}

function uidKey(uid) {
  const hex = (value, digits) => value.toString(16).toUpperCase().padStart(digits, "0");
  return hex(uid.manufacturer, 4) + ":" + hex(uid.device_id, 8);
}

async function change(action, after) {
  try {
    const result = await action();
    showStatus("Saved", false);
    if (after) after(result);
  } catch (error) {
    showStatus(error.message, true);
  }
}

// Devices: identify, label, personality and the disabled PIDs of each downstream device.
function setLabel(id, label) {
  return api("PUT", "/api/devices/label", { device_id: id, device_label: label });
}

function renderDevices(document_) {
  const rows = document_.devices.map((device) => {
    const id = uidKey(device.uid);
    const label = el("input", { class: "label", value: device.device_label, maxlength: "32" });
    const personality = el("select", { class: "personality" },
      ...device.personalities.map((p) => el("option", { value: String(p.index) },
        p.index + (p.label ? " " + p.label : "") + " (" + p.dmx_footprint + ")")));
    personality.value = String(device.current_personality);
    const pidBoxes = TOGGLEABLE_PIDS.map((name) => el("label", {},
      el("input", { type: "checkbox", value: name, checked: device.disabled_pids.includes(name) }),
      " " + name));
    const redraw = (next) => renderDevices(next);
    return el("tr", { "data-uid": id },
      el("td", {}, id),
      el("td", {}, device.port, " / ", device.universe === null ? "-" : device.universe),
      el("td", {}, label, el("button", {
        onclick: () => change(() => setLabel(id, label.value), redraw) }, "Save")),
      el("td", {}, el("input", { type: "checkbox", class: "identify", checked: device.identify,
        onchange: (event) => change(() => api("PUT", "/api/devices/identify",
          { device_id: id, identify: event.target.checked }), redraw) })),
      el("td", {}, personality, el("button", {
        onclick: () => change(() => api("PUT", "/api/devices/personality",
          { device_id: id, personality: Number(personality.value) }), redraw) }, "Set")),
      el("td", { class: "pids" },
        el("div", {}, device.disabled_pids_overridden ? "own list" : "following the defaults"),
        ...pidBoxes,
        el("button", { onclick: () => change(() => api("PUT", "/api/devices/rdm-pids", {
          device_id: id,
          disabled_pids: pidBoxes.map((box) => box.firstChild).filter((b) => b.checked)
            .map((b) => b.value),
        }), redraw) }, "Save"),
        el("button", { onclick: () => change(() => api("PUT", "/api/devices/rdm-pids",
          { device_id: id, disabled_pids: null }), redraw) }, "Use defaults")));
  });
  app.replaceChildren(rows.length === 0 ? el("p", {}, "No downstream devices.") :
    el("table", { id: "devices" },
      el("tr", {}, ...["Device", "Port / universe", "Label", "Identify", "Personality",
        "Disabled PIDs"].map((h) => el("th", {}, h))),
      ...rows));
}

async function showDevices() {
  renderDevices(await api("GET", "/api/devices"));
}

// Sensors: every sensor of the root and each downstream device, with a forced value.
function renderSensors(document_) {
  if (!document_.enabled) {
    app.replaceChildren(el("p", {}, "RDM sensors are disabled by configuration."));
    return;
  }
  const rows = [];
  for (const device of document_.devices) {
    for (const sensor of device.sensors) {
      const value = el("input", { type: "number", value: String(sensor.present_value) });
      rows.push(el("tr", {},
        el("td", {}, device.id), el("td", {}, sensor.number), el("td", {}, sensor.description),
        el("td", {}, sensor.present_value), el("td", {}, sensor.lowest_detected_value),
        el("td", {}, sensor.highest_detected_value),
        el("td", {}, sensor.simulation_type + (sensor.override ? " (forced)" : "")),
        el("td", {}, value, el("button", { onclick: () => change(() => api("PUT",
          "/api/sensors/override",
          { device_id: device.id, sensor: sensor.number, value: Number(value.value) }),
          renderSensors) }, "Force"))));
    }
  }
  app.replaceChildren(el("table", {},
    el("tr", {}, ...["Device", "Sensor", "Description", "Value", "Lowest", "Highest",
      "Simulation", "Override"].map((h) => el("th", {}, h))),
    ...rows));
}

async function showSensors() {
  renderSensors(await api("GET", "/api/sensors"));
}

// Runtime: the protocol switches, the simulated line and the shared ports.
const WIRE_NUMBERS = ["baud", "bits_per_slot", "break_us", "mab_us", "responder_turnaround_us",
  "queue_limit"];

function renderRuntime(status) {
  const switches = Object.entries(status.protocols).map(([name, state]) => el("label", {},
    el("input", { type: "checkbox", checked: state.enabled, disabled: !state.configured || null,
      onchange: (event) => change(() => api("PUT", "/api/runtime/protocols/" + name,
        { enabled: event.target.checked }), renderRuntime) }),
    " " + name + (state.configured ? "" : " (off in the configuration)"), el("br")));
  const inputs = {};
  const wireRows = WIRE_NUMBERS.map((key) => {
    inputs[key] = el("input", { type: "number", min: "0", value: String(status.wire[key]) });
    return el("label", {}, key + " ", inputs[key], el("br"));
  });
  const enabled = el("input", { type: "checkbox", checked: status.wire.enabled });
  const policy = el("select", {}, ...["discard_new", "queue_new", "corrupt_current"].map(
    (name) => el("option", { value: name }, name)));
  policy.value = status.wire.collision_policy;
  const save = () => {
    const body = { enabled: enabled.checked, collision_policy: policy.value };
    for (const key of WIRE_NUMBERS) body[key] = Number(inputs[key].value);
    return api("PUT", "/api/runtime/wire", body);
  };
  app.replaceChildren(
    el("fieldset", {}, el("legend", {}, "Protocols"), ...switches),
    el("fieldset", {}, el("legend", {}, "Simulated line"),
      el("label", {}, enabled, " enabled"), el("br"), ...wireRows,
      el("label", {}, "collision_policy ", policy), el("br"),
      el("button", { onclick: () => change(save, renderRuntime) }, "Save")),
    el("fieldset", {}, el("legend", {}, "Shared ports"),
      status.port_conflicts.length === 0 ? "No other program shares the device's ports." :
        el("ul", {}, ...status.port_conflicts.map((c) => el("li", {}, c.protocol + " " + c.port)))));
}

async function showRuntime() {
  renderRuntime(await api("GET", "/api/runtime"));
}

// Failure rules: only answered when the configuration enables failure injection.
function showFailures() {
  const rule = el("textarea", { style: "height: 8em" },
    JSON.stringify({ target: "rdm:DEVICE_LABEL", mode: "no_response", count: 1 }, null, 2));
  app.replaceChildren(el("fieldset", {}, el("legend", {}, "Add a failure rule"), rule,
    el("button", { onclick: () => change(() => api("PUT", "/api/runtime/inject/failure",
      rule.value)) }, "Add"),
    el("button", { onclick: () => change(() => api("DELETE", "/api/runtime/inject")) },
      "Clear rules"),
    el("button", { onclick: () => change(() => api("POST", "/api/runtime/inject/reset")) },
      "Reset")));
}

async function showCommands() {
  const result = await api("GET", "/api/runtime/last-commands");
  app.replaceChildren(el("table", {},
    el("tr", {}, ...["Time (ms)", "Transport", "Class", "PID", "Target", "Port"].map(
      (h) => el("th", {}, h))),
    ...result.commands.map((c) => el("tr", {}, el("td", {}, c.timestamp_ms),
      el("td", {}, c.transport), el("td", {}, c.command_class), el("td", {}, c.pid_name),
      el("td", {}, c.target), el("td", {}, c.port === undefined ? "" : c.port)))));
}

async function showConfig() {
  const response = await fetch("/api/config/raw");
  const text = el("textarea", { spellcheck: "false" }, await response.text());
  app.replaceChildren(text, el("button", { onclick: () => change(
    () => api("PUT", "/api/config/raw", text.value)) }, "Save"));
}

const PAGES = {
  devices: showDevices, sensors: showSensors, runtime: showRuntime, failures: showFailures,
  commands: showCommands, config: showConfig,
};

async function start() {
  const name = location.pathname.replace(/^\/+/, "").split("/")[0] || "devices";
  const page = PAGES[name] || showDevices;
  for (const link of document.querySelectorAll("nav a")) {
    link.classList.toggle("current", link.dataset.page === name);
  }
  try {
    await page();
  } catch (error) {
    showStatus(error.message, true);
  }
}

window.tamsel = { api, setLabel, showDevices };
start();

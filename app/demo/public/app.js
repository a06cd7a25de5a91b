// A small client of the demo server: signs in as a guest, then shows the demo's state, its
// rigs and the live device count.
(function () {
  'use strict';

  function show(id, text) {
    document.getElementById(id).textContent = text;
  }

  function getJson(path) {
    return fetch(path, { headers: { Accept: 'application/json' } }).then(function (reply) {
      if (!reply.ok) throw new Error(path + ' answered ' + reply.status);
      return reply.json();
    });
  }

  function showRigs(document_) {
    var list = document.getElementById('rigs');
    var rigs = Array.isArray(document_) ? document_ : document_.rigs || [];
    rigs.forEach(function (rig) {
      var item = document.createElement('li');
      item.className = 'rig';
      item.textContent = rig.name + ' (' + rig.id + ')';
      list.appendChild(item);
    });
  }

  function watchDevices() {
    var socket = new WebSocket('ws://' + location.host + '/ws');
    socket.onopen = function () {
      socket.send(JSON.stringify({ id: 'live', type: 'subscribe', op: 'network/live', payload: {} }));
    };
    socket.onmessage = function (message) {
      var envelope = JSON.parse(message.data);
      var payload = envelope.payload || {};
      if (payload.data && typeof payload.data === 'object') payload = payload.data;
      if (Array.isArray(payload.devices)) show('device-count', payload.devices.length + ' devices');
    };
  }

  fetch('/api/server/session/user', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ guest: true })
  })
    .then(function () {
      getJson('/api/server/state')
        .then(function (state) { show('demo-state', state.state || JSON.stringify(state)); })
        .catch(function (error) { show('demo-state', String(error)); });
      return getJson('/api/rigs').then(showRigs);
    })
    .catch(function (error) { show('demo-state', String(error)); })
    .then(watchDevices);
})();

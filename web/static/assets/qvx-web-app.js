// Quorvex web interface loader: reads the configuration the entry page carries and keeps the
// event socket open. The status-bar opener polls this file to know that the server is up.
(function () {
  'use strict';

  function readConfig() {
    var meta = document.querySelector('meta[name="quorvex-web/config/environment"]');
    if (!meta || !meta.content) return null;
    try {
      return JSON.parse(decodeURIComponent(meta.content.replace(/\+/g, ' ')));
    } catch (e) {
      return null;
    }
  }

  var app = {
    config: readConfig(),
    events: [],
    socket: null,
    // Opens the event socket; every message is one JSON value followed by a line feed.
    connect: function (accessToken) {
      var host = (app.config && app.config.APP && app.config.APP.apiHost) || window.location.host;
      var path = (app.config && app.config.APP && app.config.APP.socketPath) || '/websocket';
      var url = 'ws://' + host + path;
      if (accessToken) url += '?access_token=' + encodeURIComponent(accessToken);
      var socket = new WebSocket(url);
      socket.onmessage = function (message) {
        var value;
        try {
          value = JSON.parse(message.data);
        } catch (e) {
          value = message.data;
        }
        app.events.push(value);
        document.dispatchEvent(new CustomEvent('qvx-event', { detail: value }));
      };
      socket.onopen = function () { app.connected = true; };
      socket.onclose = function () { app.connected = false; };
      app.socket = socket;
      return socket;
    },
    connected: false
  };

  window.QvxApp = app;
  var root = document.getElementById('qvx-app');
  if (root) root.textContent = app.config ? 'Quorvex ' + root.getAttribute('data-version') : 'Quorvex';
})();

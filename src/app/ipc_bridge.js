// The bridge of control-plane pages, written against the shell's page-side
// names (shell/js/README.md): window.vtShell (public object), window.__vtIpc
// (internal IPC object), window.__VT_SHELL__ (marker) and the internal emit
// command "event.emit". It reports what it found through "vt-ipc-probe".
(function () {
  'use strict';
  var mode = 'none';
  function pub() { try { return window.vtShell; } catch (e) { return undefined; } }
  function internals() { try { return window.__vtIpc; } catch (e) { return undefined; } }
  function hasCore(p) { return !!(p && p.core && typeof p.core.invoke === 'function'); }
  function hasInternals(i) { return !!(i && typeof i.invoke === 'function'); }
  function ensureGlobal() {
    try {
      var p = pub();
      if (hasCore(p)) { mode = 'builtin'; return; }
      var i = internals();
      if (!hasInternals(i)) { mode = 'none'; return; }
      var obj = p || {};
      if (!obj.core) {
        obj.core = {
          invoke: function (cmd, args, options) { return i.invoke(cmd, args, options); },
          convertFileSrc: typeof i.convertFileSrc === 'function'
            ? function (path) { return i.convertFileSrc(path); } : undefined
        };
      }
      try { window.vtShell = obj; } catch (e1) {
        try { Object.defineProperty(window, 'vtShell', { value: obj, configurable: true }); } catch (e2) {}
      }
      mode = 'shim';
    } catch (e) { mode = 'error'; }
  }
  function pageUrl() {
    try {
      var u = String(window.location.href);
      var cut = u.search(/[?#]/);
      if (cut >= 0) u = u.slice(0, cut);
      return u.slice(0, 200);
    } catch (e) { return ''; }
  }
  function report(phase) {
    var r = {};
    try {
      var p = pub(), i = internals();
      r = { phase: phase, url: pageUrl(), hasMarker: window.__VT_SHELL__ === true, hasGlobal: !!p,
            hasCore: hasCore(p), hasInternals: hasInternals(i), mode: mode };
    } catch (e) { r = { phase: phase, mode: 'error' }; }
    try {
      var p2 = pub();
      if (p2 && p2.event && typeof p2.event.emit === 'function') { p2.event.emit('vt-ipc-probe', r); return; }
    } catch (e) {}
    try {
      var i2 = internals();
      if (hasInternals(i2)) { i2.invoke('event.emit', { event: 'vt-ipc-probe', payload: r }); return; }
    } catch (e) {}
    try { console.warn('[vt-ipc-probe] 无法上报（IPC 不可用）', r); } catch (e) {}
  }
  function schedule() {
    try {
      ensureGlobal();
      setTimeout(function () { report('t1'); }, 1200);
      setTimeout(function () { ensureGlobal(); report('t6'); }, 6000);
    } catch (e) {}
  }
  try {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', schedule);
    else schedule();
  } catch (e) { schedule(); }
})();

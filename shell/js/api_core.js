// window.vtShell: the core and event namespaces over window.__vtIpc.
(() => {
  const ipc = window.__vtIpc;
  if (!ipc || window.vtShell) return;
  const invoke = (command, args = {}, options = undefined) => ipc.invoke(command, args, options);

  // Page callbacks by handler number; the shell names the number on delivery.
  const listeners = new Map();
  let nextHandler = 1;
  window.addEventListener("__vtShell:event", (e) => {
    if (typeof e.detail !== "string") return;
    let m;
    try {
      m = JSON.parse(e.detail);
    } catch {
      return;
    }
    const l = listeners.get(m.handler);
    // A late delivery for an older listener with the same number is dropped.
    if (!l || l.event !== m.event) return;
    l.cb({ event: m.event, id: l.id, payload: m.payload });
  });

  const listen = async (event, cb) => {
    const handler = nextHandler++;
    const entry = { event: String(event), cb, id: undefined };
    listeners.set(handler, entry);
    try {
      entry.id = await invoke("event.listen", { event: entry.event, handler });
    } catch (err) {
      listeners.delete(handler);
      throw err;
    }
    return () => {
      if (!listeners.delete(handler)) return Promise.resolve(null);
      return invoke("event.unlisten", { event: entry.event, id: entry.id });
    };
  };
  const emit = (event, payload = null) => invoke("event.emit", { event: String(event), payload });
  const emitTo = (target, event, payload = null) =>
    invoke("event.emit_to", { target: String(target), event: String(event), payload });

  window.vtShell = { core: { invoke }, event: { listen, emit, emitTo } };
  window.__VT_SHELL__ = true;
})();

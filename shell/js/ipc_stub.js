// Main world, top frame, document start. Forwards calls to the shell's relay
// in its isolated world; the relay reads the page address itself, so nothing
// written here is trusted by the shell.
(() => {
  if (window.__vtIpc) return;
  const CALL = "__vtIpc:call";
  const REPLY = "__vtIpc:reply";
  const HELLO = "__vtIpc:hello";
  const READY = "__vtIpc:ready";
  // Taken now, before any page script could replace them.
  const dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  let next = 1;
  // WebKit gives no order between this world's scripts and the relay's:
  // calls wait until the relay has said it listens.
  let queued = [];
  const send = (detail) => dispatch(new Custom(CALL, { detail }));
  window.addEventListener(READY, () => {
    if (!queued) return;
    const q = queued;
    queued = null;
    q.forEach(send);
  });

  window.addEventListener(REPLY, (e) => {
    if (typeof e.detail !== "string") return;
    let m;
    try {
      m = parse(e.detail);
    } catch {
      return;
    }
    const p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok === true) p.resolve(m.value);
    else p.reject(m.error);
  });

  // `options` is accepted for callers written against the common signature;
  // no option changes a call today.
  const invoke = (command, args = {}, options = undefined) =>
    new Promise((resolve, reject) => {
      void options;
      const id = next++;
      let detail;
      try {
        detail = stringify({ id, command: String(command), args: args ?? {} });
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, { resolve, reject });
      if (queued) queued.push(detail);
      else send(detail);
    });

  // Answered by a relay that started first; one that starts later says so itself.
  dispatch(new Custom(HELLO));

  Object.defineProperty(window, "__vtIpc", {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();

// The shell's isolated world, top frame, document start. Page scripts cannot
// reach this world's objects, so `location.href` read here is the page's real
// address; the native side compares it with the last committed one.
(() => {
  const CALL = "__vtIpc:call";
  const REPLY = "__vtIpc:reply";
  const EVENT = "__vtShell:event";
  const HELLO = "__vtIpc:hello";
  const READY = "__vtIpc:ready";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vtipc;
  if (!channel) return;

  const send = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  const answer = (id, envelope) => send(REPLY, JSON.stringify({ id, ok: envelope.ok === true, value: envelope.value, error: envelope.error }));

  window.addEventListener(CALL, (e) => {
    if (typeof e.detail !== "string") return;
    let call;
    try {
      call = JSON.parse(e.detail);
    } catch {
      return;
    }
    if (!call || typeof call.id !== "number") return;
    const message = JSON.stringify({ href: location.href, command: call.command, args: call.args });
    channel.postMessage(message).then(
      (reply) => {
        let envelope;
        try {
          envelope = JSON.parse(reply);
        } catch {
          envelope = { ok: false, error: "the shell sent no answer" };
        }
        answer(call.id, envelope);
      },
      (err) => answer(call.id, { ok: false, error: String((err && err.message) || err) }),
    );
  });

  // The stub holds its calls until this; it may start before or after us.
  window.addEventListener(HELLO, () => send(READY, null));
  send(READY, null);

  // Native event delivery enters here (evaluated in this world).
  window.__vtShellRelay = Object.freeze({
    deliver: (detail) => {
      send(EVENT, String(detail));
      return true;
    },
  });
})();

// window.vtShell.dialog: native message and file dialogs.
(() => {
  const shell = window.vtShell;
  if (!shell) return;
  const invoke = shell.core.invoke;
  const message = (text, options = {}) => invoke("dialog.message", { ...options, message: String(text) });
  // A two-button question: true when the first button was pressed.
  const question = (buttons) => async (text, options = {}) =>
    (await message(text, { buttons, ...options })) === 0;
  shell.dialog = {
    message,
    ask: question(["Yes", "No"]),
    confirm: question(["OK", "Cancel"]),
    open: (options = {}) => invoke("dialog.open", options),
    save: (options = {}) => invoke("dialog.save", options),
  };
})();

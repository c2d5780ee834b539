// window.vtShell.opener: hand URLs and paths to the system.
(() => {
  const shell = window.vtShell;
  if (!shell) return;
  const invoke = shell.core.invoke;
  shell.opener = {
    openUrl: (url) => invoke("opener.open_url", { url: String(url) }),
    openPath: (path) => invoke("opener.open_path", { path: String(path) }),
    revealItemInDir: (path) => invoke("opener.reveal", { path: String(path) }),
  };
})();

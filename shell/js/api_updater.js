// window.vtShell.updater: update check and installation.
(() => {
  const shell = window.vtShell;
  if (!shell) return;
  const invoke = shell.core.invoke;
  shell.updater = {
    check: (options = {}) => invoke("updater.check", options),
    download: (options = {}) => invoke("updater.download", options),
    install: (options = {}) => invoke("updater.install", options),
    downloadAndInstall: (options = {}) => invoke("updater.download_and_install", options),
  };
})();

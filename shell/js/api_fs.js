// window.vtShell.fs: file access through the shell (scoped natively).
(() => {
  const shell = window.vtShell;
  if (!shell) return;
  const invoke = shell.core.invoke;
  // Text travels as is, binary data as an array of byte values.
  const data = (d) => (typeof d === "string" ? d : Array.from(d instanceof ArrayBuffer ? new Uint8Array(d) : d));
  shell.fs = {
    open: (path, options = {}) => invoke("fs.open", { ...options, path: String(path) }),
    write: (rid, bytes) => invoke("fs.write", { rid, data: data(bytes) }),
    writeFile: (path, bytes, options = {}) =>
      invoke("fs.write_file", { ...options, path: String(path), data: data(bytes) }),
  };
})();

// A stand-in for the web interface: mounts a root element and shows the shell's answer.
const root = document.getElementById('app');
const title = document.createElement('h1');
title.textContent = 'Tidemark';
root.appendChild(title);
const line = document.createElement('p');
root.appendChild(line);
const ipc = window.__NORTWICK_IPC__;
if (ipc) {
  ipc.invoke('get_version', {}).then(
    (version) => { line.textContent = `version ${version}`; },
    (error) => { line.textContent = `error ${error}`; });
}
root.dataset.mounted = 'true';

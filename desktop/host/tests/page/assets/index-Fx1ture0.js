window.bundleRan = true;
window.pageMarker = Math.random();
document.getElementById('app').textContent = 'fixture page';

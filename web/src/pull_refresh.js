// Pull to refresh: a list pulled down from its top far enough calls onPull on release; the
// indicator says how far is enough. The watch ends with `signal`.
const PULL_DISTANCE_PX = 70;

export function watchPull(el, indicator, onPull, signal) {
  let startY = null;
  let pulled = 0;
  el.addEventListener('touchstart', (e) => {
    startY = el.scrollTop === 0 ? e.touches[0].clientY : null;
    pulled = 0;
  }, { passive: true, signal });
  el.addEventListener('touchmove', (e) => {
    if (startY === null) return;
    pulled = e.touches[0].clientY - startY;
    indicator.classList.toggle('shown', pulled > 10);
    indicator.textContent = pulled > PULL_DISTANCE_PX ? 'Release to refresh' : 'Pull to refresh';
  }, { passive: true, signal });
  el.addEventListener('touchend', () => {
    indicator.classList.remove('shown');
    if (startY !== null && pulled > PULL_DISTANCE_PX) onPull();
    startY = null;
  }, { signal });
  signal.addEventListener('abort', () => indicator.classList.remove('shown'));
}

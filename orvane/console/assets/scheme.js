// The colour scheme: the system's (prefers-color-scheme) until the user
// picks one with the toggle; the pick is kept in localStorage. The scheme in
// force is written to <html data-scheme>, which the stylesheet and the
// chart read.

const KEY = 'console.scheme';
const media = window.matchMedia('(prefers-color-scheme: dark)');
let unkept = null;  // the pick when storage is switched off: this page only

function picked() {
  try {
    const s = localStorage.getItem(KEY);
    return s === 'dark' || s === 'light' ? s : null;
  } catch (e) {
    return unkept;
  }
}

export function current() {
  return document.documentElement.dataset.scheme === 'dark' ? 'dark' : 'light';
}

// Applies the scheme, keeps button (aria-pressed: dark) in step and calls
// onChange(scheme) on every change, the first one included.
export function setupScheme(button, onChange) {
  const apply = () => {
    const s = picked() || (media.matches ? 'dark' : 'light');
    document.documentElement.dataset.scheme = s;
    button.setAttribute('aria-pressed', String(s === 'dark'));
    onChange(s);
  };
  button.addEventListener('click', () => {
    unkept = current() === 'dark' ? 'light' : 'dark';
    try {
      localStorage.setItem(KEY, unkept);
    } catch (e) {
      // kept for this page only
    }
    apply();
  });
  media.addEventListener('change', apply);
  apply();
}

// Small helpers every part of the page uses.

// The element with that id; the page cannot work without it.
export function elemento(id) {
  const e = document.getElementById(id);
  if (!e) throw new Error(`falta #${id} en index.html`);
  return e;
}

// A note paragraph: hidden while empty; its tone picks the colour.
export function mostrarNota(nota, texto, tono = 'normal') {
  nota.textContent = texto;
  nota.hidden = texto === '';
  nota.dataset.tono = tono;
}

// 123456 → "123 456".
export function agruparCodigo(codigo) {
  const c = String(codigo ?? '');
  return c.length > 3 ? `${c.slice(0, 3)} ${c.slice(3)}` : c;
}

// What an error of a command says, whatever form it took.
export function textoDeError(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object') {
    if (typeof e.mensaje === 'string' && e.mensaje !== '') return e.mensaje;
    if (typeof e.message === 'string') return e.message;
  }
  return String(e);
}

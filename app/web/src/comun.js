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

export function soloDigitos(texto) {
  return texto.replace(/\D/g, '');
}

// A six-digit code field keeps its digits only, shown as "123 456".
export function darFormaDeCodigo(campo) {
  campo.addEventListener('input', () => {
    campo.value = agruparCodigo(soloDigitos(campo.value).slice(0, 6));
  });
}

// The language sizes and dates are written in: the person's first Spanish, else Latin
// American Spanish.
export const idioma =
  (navigator.languages ?? [navigator.language]).find((l) => /^es/i.test(l ?? '')) ?? 'es-419';

// Host name of the server a fresh install uses; the app writes the same one as its first
// server setting.
export const SERVIDOR_PREDETERMINADO = 'tolva.tesvar.com';

// A dialog's own clean-up, run once whichever way it closes (its buttons, Escape, the page).
// The returned function closes it from the page.
export function alCerrarDialogo(dialogo, limpiar) {
  dialogo.addEventListener('close', () => {
    // Opened again before the event came: that opening stands.
    if (!dialogo.open) limpiar();
  });
  return () => {
    if (!dialogo.open) return;
    dialogo.close();
    limpiar();
  };
}

export function abrirDialogo(dialogo) {
  if (!dialogo.open) dialogo.showModal();
}

// The session's files panel: send files to the host, browse the host's folders and fetch
// from them, and follow every transfer of the session.

import { puente } from './puente.js';
import { idioma, mostrarNota, textoDeError } from './comun.js';

const UNIDADES = ['B', 'KB', 'MB', 'GB', 'TB'];

export function mostrarTamano(n) {
  let v = Number(n) || 0;
  let u = 0;
  while (v >= 1000 && u < UNIDADES.length - 1) {
    v /= 1024;
    u++;
  }
  const decimales = u === 0 || v >= 10 ? 0 : 1;
  return `${new Intl.NumberFormat(idioma, { maximumFractionDigits: decimales }).format(v)} ${UNIDADES[u]}`;
}

// A host path and a name in it, with the host's own separator.
export function unirRuta(carpeta, nombre) {
  const separador = carpeta.includes('\\') && !carpeta.includes('/') ? '\\' : '/';
  return carpeta.endsWith(separador) ? carpeta + nombre : carpeta + separador + nombre;
}

function crear(etiqueta, clase, texto) {
  const e = document.createElement(etiqueta);
  if (clase) e.className = clase;
  if (texto !== undefined) e.textContent = texto;
  return e;
}

function icono(cual) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', 'icono');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', `#icono-${cual}`);
  svg.append(use);
  return svg;
}

export class PanelArchivos {
  // ui: panel, destino, elegir, arriba, actual, lista, notaCarpeta, transferencias, vacio.
  constructor(ui, avisar) {
    this.ui = ui;
    this.avisar = avisar;
    this.transferencias = new Map();
    this.disponible = false;
    this.nombreOtro = '';
    this.carpeta = '';
    this.padre = '';
    this.pidiendo = false;
    ui.arriba.addEventListener('click', () => {
      if (this.padre !== '') this.pedir(this.padre);
    });
    ui.elegir.addEventListener('click', async () => {
      ui.elegir.disabled = true;
      try {
        await puente.invocar('elegir_archivos');
      } catch (e) {
        this.avisar(textoDeError(e));
      } finally {
        ui.elegir.disabled = false;
      }
    });
  }

  preparar(disponible, nombreOtro) {
    this.disponible = disponible;
    this.nombreOtro = nombreOtro;
    this.transferencias.clear();
    this.carpeta = '';
    this.padre = '';
    this.pidiendo = false;
    this.ui.destino.textContent = nombreOtro;
    this.ui.lista.replaceChildren();
    delete this.ui.lista.dataset.ocupada;
    this.ui.actual.textContent = '';
    this.ui.actual.title = '';
    this.ui.arriba.disabled = true;
    this.ui.notaCarpeta.hidden = true;
    this.mostrarTransferencias();
    this.cerrar();
  }

  abierto() {
    return !this.ui.panel.hidden;
  }

  alternar() {
    if (this.abierto()) this.cerrar();
    else this.abrir();
  }

  abrir() {
    this.ui.panel.hidden = false;
    if (this.carpeta === '') this.pedir('');
  }

  cerrar() {
    this.ui.panel.hidden = true;
  }

  async mandarSoltados() {
    if (!this.disponible) return;
    try {
      if ((await puente.invocar('mandar_soltados')) > 0) this.abrir();
    } catch (e) {
      this.avisar(textoDeError(e));
    }
  }

  evento(ev) {
    if (ev?.tipo === 'carpeta') this.mostrarCarpeta(ev);
    else if (ev?.tipo === 'archivo') this.archivo(ev);
  }

  // One listing at a time.
  async pedir(ruta) {
    if (this.pidiendo) return;
    this.pidiendo = true;
    this.ui.lista.dataset.ocupada = 'true';
    try {
      await puente.invocar('pedir_carpeta', { ruta });
    } catch (e) {
      this.pidiendo = false;
      this.avisar(textoDeError(e));
    }
  }

  mostrarCarpeta(ev) {
    this.pidiendo = false;
    delete this.ui.lista.dataset.ocupada;
    const error = String(ev.error ?? '');
    mostrarNota(this.ui.notaCarpeta, error, 'falla');
    // A failed listing leaves the folder already shown, with the error below it.
    if (error !== '' && this.carpeta !== '') return;
    this.carpeta = String(ev.ruta ?? '');
    this.padre = String(ev.padre ?? '');
    this.ui.actual.textContent = this.carpeta;
    this.ui.actual.title = this.carpeta;
    this.ui.arriba.disabled = this.padre === '';
    const entradas = Array.isArray(ev.entradas) ? ev.entradas : [];
    if (entradas.length === 0 && error === '')
      this.ui.lista.replaceChildren(crear('li', 'vacio', 'Esta carpeta está vacía.'));
    else this.ui.lista.replaceChildren(...entradas.map((e) => this.fila(e)));
    this.ui.lista.scrollTop = 0;
  }

  fila(entrada) {
    const li = crear('li');
    const b = crear('button', 'fila-carpeta');
    b.type = 'button';
    const nombre = String(entrada.nombre ?? '');
    const ruta = unirRuta(this.carpeta, nombre);
    b.append(icono(entrada.carpeta ? 'carpeta' : 'archivo'), crear('span', 'nombre-entrada', nombre));
    if (entrada.carpeta) {
      b.title = `Abrir ${nombre}`;
      b.addEventListener('click', () => this.pedir(ruta));
    } else {
      b.append(crear('span', 'tamano', mostrarTamano(entrada.tamano)));
      b.title = 'Traer a Descargas › Brena Tolva';
      b.addEventListener('click', async () => {
        try {
          const id = await puente.invocar('traer_archivo', { ruta });
          // Shown at once; the app's progress follows under the same id.
          this.archivo({
            tipo: 'archivo',
            id,
            nombre,
            haciaAlla: false,
            estado: 'avance',
            hecho: 0,
            total: entrada.tamano,
            ruta: null,
            error: null,
          });
        } catch (e) {
          this.avisar(textoDeError(e));
        }
      });
    }
    li.append(b);
    return li;
  }

  // Merges one transfer report into what the panel knew of it: the direction and the name
  // it first had stand, and a finished transfer counts as all done.
  archivo(ev) {
    const viejo = this.transferencias.get(ev.id);
    const registro = { ...ev };
    registro.nombre = ev.nombre || viejo?.nombre || 'archivo';
    registro.haciaAlla = viejo ? viejo.haciaAlla : !!ev.haciaAlla;
    if (ev.estado !== 'avance') {
      const total = viejo?.total ?? ev.total;
      registro.hecho = total;
      registro.total = total;
    }
    this.transferencias.set(ev.id, registro);
    this.mostrarTransferencias();
  }

  mostrarTransferencias() {
    const registros = [...this.transferencias.values()].reverse();
    this.ui.transferencias.replaceChildren(...registros.map((r) => this.transferencia(r)));
    this.ui.vacio.hidden = registros.length > 0;
  }

  transferencia(r) {
    const li = crear('li', 'transferencia');
    li.dataset.estado = r.estado;
    const arriba = crear('div', 'fila-transferencia');
    const nombre = crear('span', 'nombre-entrada', `${r.haciaAlla ? '↑' : '↓'} ${r.nombre}`);
    nombre.title = r.haciaAlla ? `A ${this.nombreOtro}` : `De ${this.nombreOtro}`;
    arriba.append(nombre);
    if (r.estado === 'avance') {
      const cancelar = crear('button', 'cancelar', '×');
      cancelar.type = 'button';
      cancelar.title = 'Cancelar';
      cancelar.setAttribute('aria-label', `Cancelar ${r.nombre}`);
      cancelar.addEventListener('click', () =>
        puente.invocar('cancelar_archivo', { id: r.id }).catch(() => {}),
      );
      arriba.append(cancelar);
    } else if (r.estado === 'listo' && r.ruta) {
      const mostrar = crear('button', 'enlace', 'Mostrar');
      mostrar.type = 'button';
      mostrar.addEventListener('click', () =>
        puente.invocar('mostrar_archivo', { ruta: r.ruta }).catch(() => {}),
      );
      arriba.append(mostrar);
    }
    li.append(arriba);

    const hecho = Number(r.hecho) || 0;
    const total = Number(r.total) || 0;
    const porcentaje =
      total !== 0 ? Math.min(100, (hecho / total) * 100) : r.estado === 'listo' ? 100 : 0;
    if (r.estado !== 'fallo') {
      const barra = crear('div', 'progreso');
      const relleno = crear('div', 'relleno');
      relleno.style.width = `${porcentaje}%`;
      barra.append(relleno);
      li.append(barra);
    }

    let detalle;
    if (r.estado === 'avance')
      detalle = `${Math.floor(porcentaje)} % · ${mostrarTamano(hecho)} de ${mostrarTamano(total)}`;
    else if (r.estado === 'listo')
      detalle = r.haciaAlla
        ? `Llegó a ${this.nombreOtro}, en Descargas › Brena Tolva`
        : 'Está en tus Descargas › Brena Tolva';
    else detalle = r.error || 'No se pudo.';
    li.append(crear('div', 'detalle', detalle));
    return li;
  }
}

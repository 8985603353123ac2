// The dialogs: server setting, account sign-in, technician shift, unattended access and the
// password of an own device.
//
// The account and technician dialogs count their steps: a handler notes the count before it
// asks the app, and a reply that comes after the dialog showed another form or closed is
// dropped, except a finished sign-in ("listo"), which always stands.

import { puente } from './puente.js';
import {
  SERVIDOR_PREDETERMINADO,
  abrirDialogo,
  alCerrarDialogo,
  darFormaDeCodigo,
  elemento,
  mostrarNota,
  soloDigitos,
  textoDeError,
} from './comun.js';

const invocar = (comando, argumentos) => puente.invocar(comando, argumentos);

const CORREO_CUENTA = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const CORREO_TECNICO = /^\S+@\S+\.\S+$/;
const MINIMO_CLAVE_CUENTA = 12;
const MINIMO_CLAVE_DESATENDIDO = 8;

// The bare host name of a server setting: no scheme, port, path, query or fragment.
export function hostDeServidor(servidor) {
  return String(servidor ?? '')
    .trim()
    .toLowerCase()
    .replace(/^[a-z]+:\/\//, '')
    .split(/[:/?#]/)[0];
}

// Runs a submit with its button disabled, whatever the outcome.
async function ocupado(boton, f) {
  boton.disabled = true;
  try {
    return await f();
  } finally {
    boton.disabled = false;
  }
}

function enfocar(campo) {
  campo.focus();
}

// pagina: what the dialogs need of the rest of the page — equipo() (the last snapshot),
// mostrarEquipo, mostrarCuenta, mostrarDesatendido, servidorConectando() (the server line
// goes back to "connecting"), cargarPropios, marcarActividad, conectarPropio.
export function crearDialogos(pagina) {
  const ids = [
    'ajustes', 'form-ajustes', 'servidor', 'nota-ajustes', 'guardar-ajustes',
    'dialogo-cuenta', 'form-entrar-cuenta', 'titulo-cuenta', 'motivo-cuenta', 'sitio-cuenta',
    'correo', 'clave-cuenta', 'nota-entrar-cuenta', 'elegir-clave', 'entrar-cuenta',
    'form-correo', 'correo-clave', 'nota-correo', 'volver-a-entrar', 'mandar-codigo',
    'form-codigo-cuenta', 'enviado-a', 'codigo-cuenta', 'clave-elegida', 'clave-elegida-repetida',
    'nota-codigo-cuenta', 'otro-correo', 'guardar-clave',
    'form-terminos-cuenta', 'sin-cuenta', 'terminos', 'novedades', 'nota-terminos-cuenta',
    'otro-correo-terminos', 'crear-cuenta',
    'form-factor-cuenta', 'ayuda-factor-cuenta', 'factor-cuenta', 'nota-factor-cuenta',
    'volver-factor-cuenta', 'entrar-factor-cuenta',
    'form-activar-factor', 'motivo-activar-factor', 'volver-activar-factor', 'abrir-mi-cuenta',
    'dialogo-turno', 'form-correo-turno', 'empresa-turno', 'titulo-turno', 'motivo-turno',
    'sitio-turno', 'correo-turno', 'clave-turno', 'nota-correo-turno', 'activar-factor-turno',
    'seguir-turno', 'form-codigo-turno', 'ayuda-codigo-turno', 'codigo-turno',
    'nota-codigo-turno', 'otro-correo-turno', 'entrar-turno',
    'dialogo-desatendido', 'form-desatendido', 'modo-cuenta', 'modo-empresa', 'ayuda-cuenta',
    'ayuda-empresa', 'codigo-empresa', 'claves-desatendido', 'clave-nueva', 'clave-repetida',
    'nota-desatendido', 'activar-desatendido', 'ayuda-desatendido',
    'dialogo-clave', 'form-clave', 'titulo-clave', 'motivo-clave', 'clave-remota',
    'recordar-clave', 'nota-clave', 'entrar-clave',
    'nota-anfitrion', 'error-conectar',
  ];
  const el = Object.fromEntries(
    ids.map((id) => [id.replace(/-(\w)/g, (_, c) => c.toUpperCase()), elemento(id)]),
  );
  for (const campo of [el.codigoCuenta, el.factorCuenta, el.codigoTurno]) darFormaDeCodigo(campo);
  el.servidor.placeholder = SERVIDOR_PREDETERMINADO;

  let pasoCuenta = 0;
  let pasoTurno = 0;
  let intento = null;
  let alEntrar = null;
  let alAbrirTurno = null;
  let modoDesatendido = 'cuenta';
  let equipoClave = null;

  function avisarSitio(nota) {
    const host = hostDeServidor(pagina.equipo()?.servidor);
    if (host && host !== SERVIDOR_PREDETERMINADO)
      mostrarNota(
        nota,
        `Tu clave va a ${host}, el servidor que está en Ajustes, no a ${SERVIDOR_PREDETERMINADO}. Escríbela solo si confías en ese servidor.`,
        'aviso',
      );
    else mostrarNota(nota, '');
  }

  // --- Settings -------------------------------------------------------------------------

  const cerrarAjustes = alCerrarDialogo(el.ajustes, () => {});

  function abrirAjustes() {
    el.servidor.value = pagina.equipo()?.servidor ?? '';
    mostrarNota(el.notaAjustes, '');
    abrirDialogo(el.ajustes);
    enfocar(el.servidor);
  }

  el.formAjustes.addEventListener('submit', (ev) => {
    ev.preventDefault();
    ocupado(el.guardarAjustes, async () => {
      pagina.servidorConectando();
      try {
        pagina.mostrarEquipo(await invocar('guardar_servidor', { servidor: el.servidor.value }));
        cerrarAjustes();
      } catch (e) {
        mostrarNota(el.notaAjustes, textoDeError(e), 'falla');
      }
    });
  });

  // --- Account ----------------------------------------------------------------------------

  const formsCuenta = [
    el.formEntrarCuenta,
    el.formCorreo,
    el.formCodigoCuenta,
    el.formTerminosCuenta,
    el.formFactorCuenta,
    el.formActivarFactor,
  ];
  const secretosCuenta = [el.claveCuenta, el.claveElegida, el.claveElegidaRepetida, el.codigoCuenta, el.factorCuenta];

  function mostrarFormCuenta(form) {
    for (const f of formsCuenta) f.hidden = f !== form;
    pasoCuenta++;
  }

  const cerrarCuenta = alCerrarDialogo(el.dialogoCuenta, () => {
    pasoCuenta++;
    intento = null;
    for (const c of secretosCuenta) c.value = '';
  });

  function abrirDialogoCuenta(
    motivo = 'Para ayudar a alguien por internet hace falta una cuenta: entras con tu correo y tu clave. Para compartir tu pantalla no hace falta.',
    reintento = null,
  ) {
    alEntrar = reintento;
    el.motivoCuenta.textContent = motivo;
    avisarSitio(el.sitioCuenta);
    abrirDialogo(el.dialogoCuenta);
    mostrarFormCuenta(el.formEntrarCuenta);
    el.claveCuenta.value = '';
    mostrarNota(el.notaEntrarCuenta, '');
    enfocar(el.correo.value ? el.claveCuenta : el.correo);
  }

  function pedirAcceso(factor) {
    const i = intento;
    if (!i) return Promise.reject('Vuelve a escribir tu correo y tu clave.');
    if (i.con === 'clave') return invocar('entrar', { correo: i.correo, clave: i.clave, factor });
    return invocar('elegir_clave', {
      correo: i.correo,
      codigo: i.codigo,
      clave: i.clave,
      factor,
      terminos: i.terminos,
      novedades: i.novedades,
    });
  }

  // Applies one sign-in step. alFallar shows an error of the command; it too only while the
  // dialog has not moved on.
  async function seguirPaso(peticion, nota, paso, alFallar = (t) => mostrarNota(nota, t, 'falla')) {
    let r;
    try {
      r = await peticion;
    } catch (e) {
      if (pasoCuenta === paso) alFallar(textoDeError(e));
      return;
    }
    if (r?.paso === 'listo') {
      cuentaLista(r.cuenta);
      return;
    }
    if (pasoCuenta !== paso) return;
    switch (r?.paso) {
      case 'terminos':
        el.sinCuenta.textContent = `Con ${intento?.correo ?? ''} no hay una cuenta de Brena Tolva. Para crearla, con la clave que elegiste, acepta los términos: es una sola vez y queda anotado en tu cuenta.`;
        el.terminos.checked = false;
        el.novedades.checked = false;
        mostrarNota(el.notaTerminosCuenta, '');
        mostrarFormCuenta(el.formTerminosCuenta);
        enfocar(el.terminos);
        break;
      case 'factor':
        if (el.formFactorCuenta.hidden) {
          el.ayudaFactorCuenta.textContent = r.mensaje ?? '';
          el.factorCuenta.value = '';
          mostrarNota(el.notaFactorCuenta, '');
          mostrarFormCuenta(el.formFactorCuenta);
          enfocar(el.factorCuenta);
        } else {
          codigoRechazado(String(r.mensaje ?? ''));
        }
        break;
      case 'activarFactor':
        intento = null;
        for (const c of secretosCuenta) c.value = '';
        el.motivoActivarFactor.textContent = r.mensaje ?? '';
        mostrarFormCuenta(el.formActivarFactor);
        enfocar(el.abrirMiCuenta);
        break;
      default:
        mostrarNota(nota, 'No se pudo entrar. Vuelve a intentarlo.', 'falla');
    }
  }

  function codigoRechazado(texto) {
    mostrarNota(el.notaFactorCuenta, texto, 'falla');
    el.factorCuenta.value = '';
    enfocar(el.factorCuenta);
  }

  function cuentaLista(cuenta) {
    const abierto = el.dialogoCuenta.open;
    intento = null;
    const e = pagina.equipo();
    if (e) e.cuenta = cuenta;
    pagina.mostrarCuenta();
    pagina.mostrarDesatendido();
    pagina.cargarPropios();
    cerrarCuenta();
    const reintento = alEntrar;
    alEntrar = null;
    if (abierto) reintento?.();
  }

  el.formEntrarCuenta.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const correo = el.correo.value.trim();
    const clave = el.claveCuenta.value;
    if (!CORREO_CUENTA.test(correo)) return mostrarNota(el.notaEntrarCuenta, 'Revisa el correo.', 'falla');
    if (clave === '') return mostrarNota(el.notaEntrarCuenta, 'Escribe tu clave.', 'falla');
    const paso = pasoCuenta;
    intento = { con: 'clave', correo, clave };
    ocupado(el.entrarCuenta, () => seguirPaso(pedirAcceso(null), el.notaEntrarCuenta, paso));
  });

  el.elegirClave.addEventListener('click', () => {
    el.correoClave.value = el.correo.value.trim();
    mostrarNota(el.notaCorreo, '');
    mostrarFormCuenta(el.formCorreo);
    enfocar(el.correoClave);
  });

  el.volverAEntrar.addEventListener('click', () => {
    intento = null;
    mostrarNota(el.notaEntrarCuenta, '');
    mostrarFormCuenta(el.formEntrarCuenta);
    enfocar(el.correo);
  });

  el.formCorreo.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const correo = el.correoClave.value.trim();
    if (!CORREO_CUENTA.test(correo)) return mostrarNota(el.notaCorreo, 'Revisa el correo.', 'falla');
    const paso = pasoCuenta;
    ocupado(el.mandarCodigo, async () => {
      let texto;
      try {
        texto = await invocar('pedir_codigo', { correo });
      } catch (e) {
        if (pasoCuenta === paso) mostrarNota(el.notaCorreo, textoDeError(e), 'falla');
        return;
      }
      if (pasoCuenta !== paso) return;
      el.correo.value = correo;
      el.enviadoA.textContent = `${texto} Vale 10 minutos; si no llega, revisa el correo no deseado. Escríbelo junto con la clave que elijas.`;
      for (const c of [el.codigoCuenta, el.claveElegida, el.claveElegidaRepetida]) c.value = '';
      mostrarNota(el.notaCodigoCuenta, '');
      mostrarFormCuenta(el.formCodigoCuenta);
      enfocar(el.codigoCuenta);
    });
  });

  function otroCorreo() {
    intento = null;
    mostrarNota(el.notaCorreo, '');
    mostrarFormCuenta(el.formCorreo);
    enfocar(el.correoClave);
  }
  el.otroCorreo.addEventListener('click', otroCorreo);
  el.otroCorreoTerminos.addEventListener('click', otroCorreo);

  el.formCodigoCuenta.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const codigo = soloDigitos(el.codigoCuenta.value);
    const clave = el.claveElegida.value;
    const falla = (t) => mostrarNota(el.notaCodigoCuenta, t, 'falla');
    if (codigo.length !== 6) return falla('El código tiene 6 dígitos.');
    if (clave.length < MINIMO_CLAVE_CUENTA)
      return falla(`La clave tiene que tener al menos ${MINIMO_CLAVE_CUENTA} caracteres.`);
    if (clave !== el.claveElegidaRepetida.value)
      return falla('Las dos claves no son iguales: escríbela otra vez.');
    const paso = pasoCuenta;
    intento = {
      con: 'codigo',
      correo: el.correoClave.value.trim(),
      codigo,
      clave,
      terminos: false,
      novedades: false,
    };
    ocupado(el.guardarClave, () => seguirPaso(pedirAcceso(null), el.notaCodigoCuenta, paso));
  });

  el.formTerminosCuenta.addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (!el.terminos.checked)
      return mostrarNota(
        el.notaTerminosCuenta,
        'Para crear tu cuenta, acepta los términos de uso y la política de privacidad.',
        'falla',
      );
    if (intento?.con !== 'codigo') return otroCorreo();
    const paso = pasoCuenta;
    intento = { ...intento, terminos: true, novedades: el.novedades.checked };
    ocupado(el.crearCuenta, () => seguirPaso(pedirAcceso(null), el.notaTerminosCuenta, paso));
  });

  el.formFactorCuenta.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const factor = soloDigitos(el.factorCuenta.value);
    if (factor.length !== 6)
      return mostrarNota(el.notaFactorCuenta, 'El código tiene 6 dígitos.', 'falla');
    const paso = pasoCuenta;
    ocupado(el.entrarFactorCuenta, () =>
      seguirPaso(pedirAcceso(factor), el.notaFactorCuenta, paso, codigoRechazado),
    );
  });

  function volverAEntrar() {
    intento = null;
    el.claveCuenta.value = '';
    mostrarNota(el.notaEntrarCuenta, '');
    mostrarFormCuenta(el.formEntrarCuenta);
    enfocar(el.claveCuenta);
  }
  el.volverFactorCuenta.addEventListener('click', volverAEntrar);
  el.volverActivarFactor.addEventListener('click', volverAEntrar);

  // --- Technician shift ---------------------------------------------------------------------

  function mostrarFormTurno(form) {
    el.formCorreoTurno.hidden = form !== el.formCorreoTurno;
    el.formCodigoTurno.hidden = form !== el.formCodigoTurno;
    pasoTurno++;
  }

  const cerrarTurno = alCerrarDialogo(el.dialogoTurno, () => {
    pasoTurno++;
    el.claveTurno.value = '';
    el.codigoTurno.value = '';
  });

  function abrirDialogoTurno(motivo = '', reintento = null) {
    alAbrirTurno = reintento;
    const empresa = pagina.equipo()?.empresa;
    el.empresaTurno.textContent = empresa ? `Técnico · ${empresa.nombre}` : 'Técnico';
    el.motivoTurno.textContent = motivo || 'Entra con el correo y la clave de tu cuenta de Brena Tolva.';
    avisarSitio(el.sitioTurno);
    mostrarNota(el.notaCorreoTurno, '');
    mostrarNota(el.notaCodigoTurno, '');
    el.activarFactorTurno.hidden = true;
    el.claveTurno.value = '';
    mostrarFormTurno(el.formCorreoTurno);
    abrirDialogo(el.dialogoTurno);
    enfocar(el.correoTurno.value ? el.claveTurno : el.correoTurno);
  }

  function codigoTurnoRechazado(texto) {
    mostrarNota(el.notaCodigoTurno, texto, 'falla');
    el.codigoTurno.value = '';
    enfocar(el.codigoTurno);
  }

  async function seguirPasoTurno(factor, nota, paso, alFallar = (t) => mostrarNota(nota, t, 'falla')) {
    let r;
    try {
      r = await invocar('abrir_turno', {
        correo: el.correoTurno.value.trim(),
        clave: el.claveTurno.value,
        factor,
      });
    } catch (e) {
      if (pasoTurno === paso) alFallar(textoDeError(e));
      return;
    }
    if (r?.paso === 'listo') {
      const abierto = el.dialogoTurno.open;
      pagina.mostrarEquipo(r.equipo);
      pagina.marcarActividad();
      cerrarTurno();
      mostrarNota(el.errorConectar, '');
      pagina.cargarPropios();
      const reintento = alAbrirTurno;
      alAbrirTurno = null;
      if (abierto) reintento?.();
      return;
    }
    if (pasoTurno !== paso) return;
    switch (r?.paso) {
      case 'factor':
        if (el.formCodigoTurno.hidden) {
          el.ayudaCodigoTurno.textContent = `${r.mensaje ?? ''} Te lo pedimos al empezar el turno; después, hasta que termine, basta tu clave.`;
          el.codigoTurno.value = '';
          mostrarNota(el.notaCodigoTurno, '');
          mostrarFormTurno(el.formCodigoTurno);
          enfocar(el.codigoTurno);
        } else {
          codigoTurnoRechazado(String(r.mensaje ?? ''));
        }
        break;
      case 'activarFactor':
        mostrarFormTurno(el.formCorreoTurno);
        mostrarNota(el.notaCorreoTurno, String(r.mensaje ?? ''), 'falla');
        el.activarFactorTurno.hidden = false;
        enfocar(el.activarFactorTurno);
        break;
      default:
        mostrarNota(nota, 'No se pudo abrir el turno. Vuelve a intentarlo.', 'falla');
    }
  }

  el.formCorreoTurno.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const falla = (t) => mostrarNota(el.notaCorreoTurno, t, 'falla');
    if (!CORREO_TECNICO.test(el.correoTurno.value.trim())) return falla('Escribe tu correo.');
    if (el.claveTurno.value === '') return falla('Escribe tu clave.');
    el.activarFactorTurno.hidden = true;
    const paso = pasoTurno;
    ocupado(el.seguirTurno, () => seguirPasoTurno(null, el.notaCorreoTurno, paso));
  });

  el.otroCorreoTurno.addEventListener('click', () => {
    el.claveTurno.value = '';
    mostrarFormTurno(el.formCorreoTurno);
    mostrarNota(el.notaCorreoTurno, '');
    enfocar(el.claveTurno);
  });

  el.formCodigoTurno.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const codigo = soloDigitos(el.codigoTurno.value);
    if (codigo.length !== 6)
      return mostrarNota(el.notaCodigoTurno, 'El código tiene 6 dígitos.', 'falla');
    const paso = pasoTurno;
    ocupado(el.entrarTurno, () =>
      seguirPasoTurno(codigo, el.notaCodigoTurno, paso, codigoTurnoRechazado),
    );
  });

  // --- Unattended access ----------------------------------------------------------------------

  const cerrarDesatendido = alCerrarDialogo(el.dialogoDesatendido, () => {});
  const camposDesatendido = [el.claveNueva, el.claveRepetida, el.codigoEmpresa];

  function abrirDesatendido() {
    for (const c of camposDesatendido) c.value = '';
    const conCuenta = !!pagina.equipo()?.cuenta;
    el.modoCuenta.hidden = !conCuenta;
    abrirDialogo(el.dialogoDesatendido);
    elegirModo(conCuenta ? 'cuenta' : 'empresa');
  }

  function elegirModo(modo) {
    modoDesatendido = modo;
    const cuenta = modo === 'cuenta';
    el.modoCuenta.setAttribute('aria-selected', String(cuenta));
    el.modoEmpresa.setAttribute('aria-selected', String(!cuenta));
    el.ayudaCuenta.hidden = !cuenta;
    el.ayudaEmpresa.hidden = cuenta;
    el.activarDesatendido.textContent = cuenta ? 'Activar' : 'Unir a la empresa';
    el.ayudaDesatendido.dataset.pagina = cuenta ? 'ayuda/desatendido#tus-equipos' : 'ayuda/desatendido#empresa';
    el.clavesDesatendido.hidden = !cuenta;
    mostrarNota(el.notaDesatendido, '');
    enfocar(cuenta ? el.claveNueva : el.codigoEmpresa);
  }
  el.modoCuenta.addEventListener('click', () => elegirModo('cuenta'));
  el.modoEmpresa.addEventListener('click', () => elegirModo('empresa'));

  el.formDesatendido.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const clave = el.claveNueva.value;
    const codigo = el.codigoEmpresa.value.trim();
    const falla = (t) => mostrarNota(el.notaDesatendido, t, 'falla');
    if (modoDesatendido === 'empresa') {
      if (codigo === '') return falla('Pega el código de la empresa.');
    } else {
      // Characters as people count them: one per code point.
      if ([...clave].length < MINIMO_CLAVE_DESATENDIDO)
        return falla(`La clave tiene que tener ${MINIMO_CLAVE_DESATENDIDO} caracteres o más.`);
      if (clave !== el.claveRepetida.value) return falla('Las dos claves no son iguales.');
    }
    const modo = modoDesatendido;
    ocupado(el.activarDesatendido, async () => {
      pagina.servidorConectando();
      try {
        if (modo === 'empresa') {
          const e = await invocar('inscribir', { codigo });
          pagina.mostrarEquipo(e);
          cerrarDesatendido();
          mostrarNota(
            el.notaAnfitrion,
            `Listo: este equipo es de ${e?.empresa?.nombre ?? 'la empresa'}. Sus técnicos entran con su correo y su clave, y desde aquí también se entra a los demás.`,
          );
        } else {
          pagina.mostrarEquipo(await invocar('activar_desatendido', { clave }));
          cerrarDesatendido();
          mostrarNota(
            el.notaAnfitrion,
            'Listo: entra a este equipo desde tus otros equipos, en «Tus equipos», con la clave que elegiste.',
          );
        }
      } catch (e) {
        falla(textoDeError(e));
      } finally {
        for (const c of camposDesatendido) c.value = '';
      }
    });
  });

  // --- Password of an own device ------------------------------------------------------------------

  const cerrarClave = alCerrarDialogo(el.dialogoClave, () => {});

  function abrirDialogoClave(equipo, nota = '') {
    equipoClave = equipo;
    el.tituloClave.textContent = `Entrar a ${equipo.nombre}`;
    el.motivoClave.textContent = 'Escribe la clave que elegiste al activar el acceso desatendido en ese equipo.';
    el.claveRemota.value = '';
    mostrarNota(el.notaClave, nota, 'falla');
    abrirDialogo(el.dialogoClave);
    enfocar(el.claveRemota);
  }

  el.formClave.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const clave = el.claveRemota.value;
    if (!equipoClave || clave === '') return;
    el.entrarClave.disabled = true;
    mostrarNota(el.notaClave, '');
    // conectarPropio closes the dialog, asks again or shows the failure, and enables the
    // button again.
    pagina.conectarPropio(equipoClave, clave, el.recordarClave.checked);
  });

  return {
    abrirAjustes,
    abrirDialogoCuenta,
    abrirDialogoTurno,
    abrirDesatendido,
    abrirDialogoClave,
    cerrarClave,
    // A connect from the password dialog ended, one way or another.
    claveTerminada() {
      el.entrarClave.disabled = false;
    },
    // Shows a failure in the password dialog; false when it is not open.
    fallaEnClave(texto) {
      if (!el.dialogoClave.open) return false;
      mostrarNota(el.notaClave, texto, 'falla');
      return true;
    },
  };
}

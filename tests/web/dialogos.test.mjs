// The dialogs in headless Chromium: the account and technician steps with replies that come
// late, form checks, the server warning, the settings, unattended access and the password of
// an own device.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { chromiumDeLaSuite, coincide, conectarDesdeFormulario, equipo, sesionAbierta, ver, visible } from './entorno.mjs';

const suite = chromiumDeLaSuite();

async function abrir(ajustes = {}) {
  const pagina = await suite.abrir(ajustes);
  await pagina.esperar(() => document.getElementById('nombre-equipo').textContent !== '');
  const evaluar = pagina.evaluar.bind(pagina);
  Object.assign(pagina, {
    llamadas: (comando) => evaluar((c) => window.__tolvaPrueba.llamadas(c).map((l) => l.argumentos), comando),
    responder: (comando, valor) => evaluar(([c, v]) => window.__tolvaPrueba.responderA(c, v), [comando, valor]),
    rechazar: (comando, valor) => evaluar(([c, v]) => window.__tolvaPrueba.rechazarA(c, v), [comando, valor]),
    pendiente: (comando) => pagina.esperar((c) => window.__tolvaPrueba.retenidosPendientes(c) === 1, comando),
    respuesta: (comando, valor) => evaluar(([c, v]) => (window.__tolvaPrueba.respuestas[c] = v), [comando, valor]),
    ver: (esperado, que) => evaluar(ver, Object.keys(esperado)).then((v) => coincide(v, esperado, que)),
    escribir: async (campos) => {
      for (const [id, texto] of Object.entries(campos)) await pagina.page.fill(`#${id}`, texto);
    },
    // A submit button is enabled again once its command has been answered and applied.
    libre: (id) => pagina.esperar((i) => !document.getElementById(i).disabled, id),
  });
  return pagina;
}

const errorSesion = (cambios) => ({ mensaje: '', cuenta: false, clave: false, turno: false, ...cambios });

describe('diálogos', () => {
  it('la cuenta deja caer las respuestas que llegan tarde, salvo "listo", y solo reintenta con el diálogo abierto', async () => {
    const motivo = 'Para conectarte por ID, entra a tu cuenta.';
    const pagina = await abrir({
      retenidos: ['entrar'],
      respuestas: { conectar: { rechazo: errorSesion({ mensaje: motivo, cuenta: true }) }, equipos_propios: [] },
    });
    try {
      await conectarDesdeFormulario(pagina, '123 456 789', '654321');
      await pagina.esperar((m) => document.getElementById('motivo-cuenta').textContent === m, motivo);
      await pagina.ver({ 'dialogo-cuenta': { abierto: true }, 'form-entrar-cuenta': { visible: true } }, 'abierto');
      await pagina.escribir({ correo: ' ana@example.com ', 'clave-cuenta': 'una clave' });
      await pagina.page.click('#entrar-cuenta');
      await pagina.pendiente('entrar');
      assert.deepEqual(await pagina.llamadas('entrar'), [{ correo: 'ana@example.com', clave: 'una clave', factor: null }]);
      await pagina.ver({ 'entrar-cuenta': { desactivado: true } }, 'ocupado');

      // The form changed meanwhile: the error goes nowhere.
      await pagina.page.click('#elegir-clave');
      await pagina.rechazar('entrar', 'Esa clave no es.');
      await pagina.libre('entrar-cuenta');
      await pagina.ver({ 'form-correo': { visible: true }, 'nota-correo': { visible: false }, 'nota-entrar-cuenta': { visible: false }, 'correo-clave': { valor: 'ana@example.com' } }, 'error tardío');

      // Closed meanwhile: a "listo" still signs in, but the connect is not retried.
      await pagina.page.click('#volver-a-entrar');
      await pagina.escribir({ 'clave-cuenta': 'una clave' });
      await pagina.page.click('#entrar-cuenta');
      await pagina.pendiente('entrar');
      await pagina.page.click('#form-entrar-cuenta [data-cerrar]');
      await pagina.responder('entrar', { paso: 'listo', cuenta: { correo: 'ana@example.com' } });
      await pagina.esperar(() => document.getElementById('boton-cuenta').textContent === 'Salir');
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('equipos_propios').length === 1);
      await pagina.ver({ 'dialogo-cuenta': { abierto: false }, 'cuenta-texto': { texto: 'ana@example.com' }, 'boton-desatendido': { texto: 'Activar' } }, 'listo tardío');
      assert.equal((await pagina.llamadas('conectar')).length, 1);

      // Closed meanwhile: a "factor" shows nothing. Open, the same "listo" retries the connect.
      await conectarDesdeFormulario(pagina, '123 456 789', '654321');
      await pagina.esperar(() => document.getElementById('dialogo-cuenta').open);
      await pagina.ver({ correo: { valor: 'ana@example.com' }, 'clave-cuenta': { valor: '' } }, 'el correo queda, la clave no');
      await pagina.escribir({ 'clave-cuenta': 'una clave' });
      await pagina.page.click('#entrar-cuenta');
      await pagina.pendiente('entrar');
      await pagina.page.keyboard.press('Escape');
      // The dialog's close event, which ends its step, comes a little after it has closed.
      await pagina.esperar(() => !document.getElementById('dialogo-cuenta').open && document.getElementById('clave-cuenta').value === '');
      await pagina.responder('entrar', { paso: 'factor', mensaje: 'Escribe el código de tu app.' });
      await pagina.libre('entrar-cuenta');
      await pagina.ver({ 'dialogo-cuenta': { abierto: false }, 'form-factor-cuenta': { visible: false }, 'ayuda-factor-cuenta': { texto: '' } }, 'factor tardío');

      await conectarDesdeFormulario(pagina, '123 456 789', '654321');
      await pagina.esperar(() => document.getElementById('dialogo-cuenta').open);
      await pagina.respuesta('conectar', sesionAbierta());
      await pagina.escribir({ 'clave-cuenta': 'una clave' });
      await pagina.page.click('#entrar-cuenta');
      await pagina.pendiente('entrar');
      await pagina.responder('entrar', { paso: 'listo', cuenta: { correo: 'ana@example.com' } });
      await pagina.esperar(visible, 'sesion');
      const conectar = await pagina.llamadas('conectar');
      assert.equal(conectar.length, 4);
      assert.deepEqual([conectar[3].destino, conectar[3].codigo], ['123 456 789', '654321']);
      assert.deepEqual(pagina.errores, []);
    } finally {
      await pagina.cerrar();
    }
  });

  it('una cuenta nueva: código por correo, clave de 12, términos; elegir_clave va dos veces', async () => {
    const pagina = await abrir({ retenidos: ['elegir_clave'], respuestas: { pedir_codigo: 'Te mandamos un código a ana@example.com.' } });
    try {
      await pagina.page.click('#boton-cuenta');
      for (const [correo, clave, nota] of [
        ['ana', 'x', 'Revisa el correo.'],
        ['ana@example', 'x', 'Revisa el correo.'],
        ['ana@ex@ample.com', 'x', 'Revisa el correo.'],
        ['ana @example.com', 'x', 'Revisa el correo.'],
        ['ana@example.com', '', 'Escribe tu clave.'],
      ]) {
        await pagina.escribir({ correo, 'clave-cuenta': clave });
        await pagina.page.click('#entrar-cuenta');
        await pagina.ver({ 'nota-entrar-cuenta': { texto: nota, tono: 'falla' } }, `${correo} / ${clave}`);
      }
      assert.deepEqual(await pagina.llamadas('entrar'), []);

      await pagina.page.click('#elegir-clave');
      await pagina.ver({ 'correo-clave': { valor: 'ana@example.com' } }, 'correo pasado');
      await pagina.page.click('#mandar-codigo');
      await pagina.esperar(visible, 'form-codigo-cuenta');
      assert.deepEqual(await pagina.llamadas('pedir_codigo'), [{ correo: 'ana@example.com' }]);
      await pagina.ver({ 'enviado-a': { texto: 'Te mandamos un código a ana@example.com. Vale 10 minutos; si no llega, revisa el correo no deseado. Escríbelo junto con la clave que elijas.' } }, 'enviado');

      await pagina.page.type('#codigo-cuenta', '12a3456789');
      await pagina.ver({ 'codigo-cuenta': { valor: '123 456' } }, 'el código toma forma');
      for (const [codigo, clave, repetida, nota] of [
        ['12345', 'una frase larga', 'una frase larga', 'El código tiene 6 dígitos.'],
        ['123456', 'corta de 11', 'corta de 11', 'La clave tiene que tener al menos 12 caracteres.'],
        ['123456', 'una frase larga', 'una frase largA', 'Las dos claves no son iguales: escríbela otra vez.'],
      ]) {
        await pagina.escribir({ 'codigo-cuenta': codigo, 'clave-elegida': clave, 'clave-elegida-repetida': repetida });
        await pagina.page.click('#guardar-clave');
        await pagina.ver({ 'nota-codigo-cuenta': { texto: nota, tono: 'falla' } }, codigo + clave + repetida);
      }
      await pagina.escribir({ 'codigo-cuenta': '123 456', 'clave-elegida': 'una frase larga', 'clave-elegida-repetida': 'una frase larga' });
      await pagina.page.click('#guardar-clave');
      await pagina.pendiente('elegir_clave');
      await pagina.responder('elegir_clave', { paso: 'terminos' });
      await pagina.esperar(visible, 'form-terminos-cuenta');
      await pagina.ver({ 'sin-cuenta': { texto: 'Con ana@example.com no hay una cuenta de Brena Tolva. Para crearla, con la clave que elegiste, acepta los términos: es una sola vez y queda anotado en tu cuenta.' } }, 'términos');
      await pagina.page.click('#crear-cuenta');
      await pagina.ver({ 'nota-terminos-cuenta': { texto: 'Para crear tu cuenta, acepta los términos de uso y la política de privacidad.', tono: 'falla' } }, 'sin términos');
      await pagina.page.check('#terminos');
      await pagina.page.check('#novedades');
      await pagina.page.click('#crear-cuenta');
      await pagina.pendiente('elegir_clave');
      await pagina.responder('elegir_clave', { paso: 'listo', cuenta: { correo: 'ana@example.com' } });
      await pagina.esperar(() => !document.getElementById('dialogo-cuenta').open);
      const base = { correo: 'ana@example.com', codigo: '123456', clave: 'una frase larga', factor: null };
      assert.deepEqual(await pagina.llamadas('elegir_clave'), [
        { ...base, terminos: false, novedades: false },
        { ...base, terminos: true, novedades: true },
      ]);
      await pagina.ver({ 'cuenta-texto': { texto: 'ana@example.com' }, 'clave-elegida': { valor: '' }, 'codigo-cuenta': { valor: '' } }, 'dentro');
    } finally {
      await pagina.cerrar();
    }
  });

  it('el segundo factor: un código equivocado se queda en el paso; "activarFactor" manda a «Mi cuenta»', async () => {
    const pagina = await abrir({ retenidos: ['entrar'] });
    try {
      await pagina.page.click('#boton-cuenta');
      await pagina.escribir({ correo: 'ana@example.com', 'clave-cuenta': 'una clave' });
      await pagina.page.click('#entrar-cuenta');
      await pagina.pendiente('entrar');
      await pagina.responder('entrar', { paso: 'factor', mensaje: 'Escribe el código de tu app.' });
      await pagina.esperar(visible, 'form-factor-cuenta');
      await pagina.ver({ 'ayuda-factor-cuenta': { texto: 'Escribe el código de tu app.' }, 'form-entrar-cuenta': { visible: false } }, 'factor');
      await pagina.escribir({ 'factor-cuenta': '98765' });
      await pagina.page.click('#entrar-factor-cuenta');
      await pagina.ver({ 'nota-factor-cuenta': { texto: 'El código tiene 6 dígitos.', tono: 'falla' } }, 'cinco dígitos');
      await pagina.escribir({ 'factor-cuenta': '987654' });
      await pagina.page.click('#entrar-factor-cuenta');
      await pagina.pendiente('entrar');
      await pagina.responder('entrar', { paso: 'factor', mensaje: 'Ese código no sirve.' });
      await pagina.libre('entrar-factor-cuenta');
      await pagina.ver({ 'form-factor-cuenta': { visible: true }, 'nota-factor-cuenta': { texto: 'Ese código no sirve.', tono: 'falla' }, 'factor-cuenta': { valor: '' } }, 'código equivocado');
      assert.equal(await pagina.evaluar(() => document.activeElement.id), 'factor-cuenta');
      assert.deepEqual((await pagina.llamadas('entrar')).map((a) => a.factor), [null, '987654']);

      await pagina.page.click('#volver-factor-cuenta');
      await pagina.escribir({ 'clave-cuenta': 'una clave' });
      await pagina.page.click('#entrar-cuenta');
      await pagina.pendiente('entrar');
      await pagina.responder('entrar', { paso: 'activarFactor', mensaje: 'Tu empresa pide el segundo factor.' });
      await pagina.esperar(visible, 'form-activar-factor');
      await pagina.ver({ 'motivo-activar-factor': { texto: 'Tu empresa pide el segundo factor.' }, 'clave-cuenta': { valor: '' } }, 'activar');
      await pagina.page.click('#abrir-mi-cuenta');
      assert.deepEqual(await pagina.llamadas('abrir_pagina'), [{ pagina: 'cuenta/seguridad' }]);
    } finally {
      await pagina.cerrar();
    }
  });

  it('el turno de técnico: factor, "Volver" deja caer la respuesta vieja, y "listo" vuelve a conectar', async () => {
    const empresa = { empresa: { nombre: 'Acme', grupo: null }, desatendido: true };
    const conTurno = equipo({ ...empresa, tecnico: { correo: 'tec@acme.example', rol: 'Técnico', empresa: 'Acme', vence: 0 } });
    const pagina = await abrir({
      retenidos: ['abrir_turno'],
      respuestas: {
        equipo: equipo(empresa),
        compartir: equipo({ ...empresa, compartiendo: true }),
        conectar: { rechazo: errorSesion({ mensaje: 'Abre tu turno para entrar a otros equipos.', turno: true }) },
        equipos_propios: [],
      },
    });
    try {
      await conectarDesdeFormulario(pagina, '123 456 789', '654321');
      await pagina.esperar(() => document.getElementById('dialogo-turno').open);
      await pagina.ver({ 'empresa-turno': { texto: 'Técnico · Acme' }, 'motivo-turno': { texto: 'Abre tu turno para entrar a otros equipos.' } }, 'abierto');
      await pagina.escribir({ 'correo-turno': 'tec@acme', 'clave-turno': 'x' });
      await pagina.page.click('#seguir-turno');
      await pagina.ver({ 'nota-correo-turno': { texto: 'Escribe tu correo.', tono: 'falla' } }, 'correo sin punto');
      // The technician's check lets a second at sign through.
      await pagina.escribir({ 'correo-turno': 'tec@ac@me.example' });
      await pagina.page.click('#seguir-turno');
      await pagina.pendiente('abrir_turno');
      await pagina.responder('abrir_turno', { paso: 'factor', mensaje: 'Escribe el código de tu app.' });
      await pagina.esperar(visible, 'form-codigo-turno');
      await pagina.ver({ 'ayuda-codigo-turno': { texto: 'Escribe el código de tu app. Te lo pedimos al empezar el turno; después, hasta que termine, basta tu clave.' } }, 'factor');

      await pagina.escribir({ 'codigo-turno': '111222' });
      await pagina.page.click('#entrar-turno');
      await pagina.pendiente('abrir_turno');
      await pagina.page.click('#otro-correo-turno');
      await pagina.responder('abrir_turno', { paso: 'factor', mensaje: 'Ese código no sirve.' });
      await pagina.libre('entrar-turno');
      await pagina.ver({ 'form-correo-turno': { visible: true }, 'form-codigo-turno': { visible: false }, 'nota-codigo-turno': { visible: false }, 'clave-turno': { valor: '' } }, 'respuesta vieja');

      await pagina.escribir({ 'correo-turno': 'tec@acme.example', 'clave-turno': 'la clave' });
      await pagina.page.click('#seguir-turno');
      await pagina.pendiente('abrir_turno');
      await pagina.responder('abrir_turno', { paso: 'factor', mensaje: 'Escribe el código de tu app.' });
      await pagina.esperar(visible, 'form-codigo-turno');
      await pagina.escribir({ 'codigo-turno': '333444' });
      await pagina.respuesta('conectar', sesionAbierta());
      await pagina.page.click('#entrar-turno');
      await pagina.pendiente('abrir_turno');
      await pagina.responder('abrir_turno', { paso: 'listo', equipo: conTurno });
      await pagina.esperar(visible, 'sesion');
      assert.deepEqual(await pagina.llamadas('abrir_turno'), [
        { correo: 'tec@ac@me.example', clave: 'x', factor: null },
        { correo: 'tec@ac@me.example', clave: 'x', factor: '111222' },
        { correo: 'tec@acme.example', clave: 'la clave', factor: null },
        { correo: 'tec@acme.example', clave: 'la clave', factor: '333444' },
      ]);
      const conectar = await pagina.llamadas('conectar');
      assert.deepEqual(conectar.map((c) => [c.destino, c.codigo]), [['123 456 789', '654321'], ['123 456 789', '654321']]);
      await pagina.ver({ 'dialogo-turno': { abierto: false }, 'cuenta-texto': { texto: 'Técnico de Acme · tec@acme.example' } }, 'turno abierto');
      assert.equal((await pagina.llamadas('equipos_propios')).length, 1);
    } finally {
      await pagina.cerrar();
    }
  });

  it('el aviso antes de mandar la clave a otro servidor, tras guardarlo en Ajustes', async () => {
    const pagina = await abrir();
    try {
      await pagina.page.click('#abrir-ajustes');
      await pagina.ver({ ajustes: { abierto: true }, servidor: { valor: 'wss://encuentro.example' } }, 'ajustes');
      await pagina.respuesta('guardar_servidor', { rechazo: 'No se pudo guardar los ajustes.' });
      await pagina.escribir({ servidor: 'otro' });
      await pagina.page.click('#guardar-ajustes');
      await pagina.esperar(visible, 'nota-ajustes');
      await pagina.ver({ ajustes: { abierto: true }, 'nota-ajustes': { texto: 'No se pudo guardar los ajustes.', tono: 'falla' }, 'guardar-ajustes': { desactivado: false } }, 'error');
      await pagina.page.click('#cancelar-ajustes');

      const aviso = (host) => `Tu clave va a ${host}, el servidor que está en Ajustes, no a tolva.tesvar.com. Escríbela solo si confías en ese servidor.`;
      for (const [servidor, esperado] of [
        ['  WSS://Encuentro.Example.COM:8443/ruta?x=1#y ', aviso('encuentro.example.com')],
        ['192.168.1.5:47801', aviso('192.168.1.5')],
        ['https://TOLVA.tesvar.com:443/algo', null],
        ['tolva.tesvar.com', null],
        ['', null],
      ]) {
        await pagina.respuesta('guardar_servidor', equipo({ servidor }));
        await pagina.page.click('#abrir-ajustes');
        await pagina.escribir({ servidor });
        await pagina.page.click('#guardar-ajustes');
        await pagina.esperar(() => !document.getElementById('ajustes').open);
        await pagina.page.click('#boton-cuenta');
        await pagina.ver({ 'sitio-cuenta': esperado ? { texto: esperado, tono: 'aviso', visible: true } : { visible: false } }, `cuenta, ${servidor}`);
        await pagina.page.click('#form-entrar-cuenta [data-cerrar]');
      }
      const guardados = (await pagina.llamadas('guardar_servidor')).map((a) => a.servidor);
      assert.equal(guardados[1], '  WSS://Encuentro.Example.COM:8443/ruta?x=1#y ');
      await pagina.ver({ 'servidor-actual': { texto: 'ninguno' } }, 'sin servidor');
    } finally {
      await pagina.cerrar();
    }
  });

  it('el acceso desatendido: sin cuenta solo la empresa, con el código tal como se escribió; con cuenta, la clave cuenta caracteres', async () => {
    const pagina = await abrir({ respuestas: { inscribir: equipo({ desatendido: true, empresa: { nombre: 'Acme', grupo: 'Ventas' } }) } });
    try {
      await pagina.page.click('#boton-desatendido');
      await pagina.ver({
        'dialogo-desatendido': { abierto: true },
        'modo-cuenta': { visible: false },
        'ayuda-empresa': { visible: true },
        'ayuda-cuenta': { visible: false },
        'claves-desatendido': { visible: false },
        'activar-desatendido': { texto: 'Unir a la empresa' },
      }, 'sin cuenta');
      assert.equal(await pagina.evaluar(() => document.getElementById('ayuda-desatendido').dataset.pagina), 'ayuda/desatendido#empresa');
      await pagina.escribir({ 'codigo-empresa': '   ' });
      await pagina.page.click('#activar-desatendido');
      await pagina.ver({ 'nota-desatendido': { texto: 'Pega el código de la empresa.', tono: 'falla' } }, 'sin código');
      await pagina.escribir({ 'codigo-empresa': ' abcd-efgh-ijkl ' });
      await pagina.page.click('#activar-desatendido');
      await pagina.esperar(() => !document.getElementById('dialogo-desatendido').open);
      assert.deepEqual(await pagina.llamadas('inscribir'), [{ codigo: 'abcd-efgh-ijkl' }]);
      await pagina.ver({
        'nota-anfitrion': { texto: 'Listo: este equipo es de Acme. Sus técnicos entran con su correo y su clave, y desde aquí también se entra a los demás.' },
        'desatendido-texto': { texto: 'Acme · Ventas' },
      }, 'unido');
    } finally {
      await pagina.cerrar();
    }

    const conCuenta = await abrir({
      respuestas: { equipo: equipo({ cuenta: { correo: 'ana@example.com' } }), activar_desatendido: { rechazo: 'Primero entra a tu cuenta.' } },
    });
    try {
      await conCuenta.page.click('#boton-desatendido');
      await conCuenta.ver({ 'modo-cuenta': { visible: true }, 'claves-desatendido': { visible: true }, 'activar-desatendido': { texto: 'Activar' } }, 'con cuenta');
      // Seven characters, one of them outside the Basic Multilingual Plane: eight UTF-16 units.
      for (const [clave, repetida, nota] of [
        ['abcdef😀', 'abcdef😀', 'La clave tiene que tener 8 caracteres o más.'],
        ['abcdefg😀', 'abcdefg😀 ', 'Las dos claves no son iguales.'],
      ]) {
        await conCuenta.escribir({ 'clave-nueva': clave, 'clave-repetida': repetida });
        await conCuenta.page.click('#activar-desatendido');
        await conCuenta.ver({ 'nota-desatendido': { texto: nota, tono: 'falla' } }, clave);
      }
      assert.deepEqual(await conCuenta.llamadas('activar_desatendido'), []);
      await conCuenta.escribir({ 'clave-nueva': 'abcdefg😀', 'clave-repetida': 'abcdefg😀' });
      await conCuenta.page.click('#activar-desatendido');
      await conCuenta.esperar(visible, 'nota-desatendido');
      await conCuenta.libre('activar-desatendido');
      await conCuenta.ver({ 'dialogo-desatendido': { abierto: true }, 'nota-desatendido': { texto: 'Primero entra a tu cuenta.' }, 'clave-nueva': { valor: '' }, 'clave-repetida': { valor: '' } }, 'error');
      await conCuenta.respuesta('activar_desatendido', equipo({ cuenta: { correo: 'ana@example.com' }, desatendido: true }));
      await conCuenta.escribir({ 'clave-nueva': 'abcdefg😀', 'clave-repetida': 'abcdefg😀' });
      await conCuenta.page.click('#activar-desatendido');
      await conCuenta.esperar(() => !document.getElementById('dialogo-desatendido').open);
      assert.deepEqual((await conCuenta.llamadas('activar_desatendido')).at(-1), { clave: 'abcdefg😀' });
      await conCuenta.ver({
        'nota-anfitrion': { texto: 'Listo: entra a este equipo desde tus otros equipos, en «Tus equipos», con la clave que elegiste.' },
        'desatendido-texto': { texto: 'Activo' },
      }, 'activo');
    } finally {
      await conCuenta.cerrar();
    }
  });

  it('la clave de un equipo propio: se pide sin nota, una clave rechazada se vuelve a pedir, y al entrar se cierra', async () => {
    const oficina = { id: '987 654 321', nombre: 'Oficina', sistema: 'windows', recordada: false, grupo: null };
    const pagina = await abrir({
      retenidos: ['conectar'],
      respuestas: { equipo: equipo({ cuenta: { correo: 'ana@example.com' } }), equipos_propios: [oficina], en_linea: ['987 654 321'] },
    });
    try {
      await pagina.page.click('#lista-propios button:text-is("Conectar")');
      await pagina.pendiente('conectar');
      await pagina.rechazar('conectar', errorSesion({ mensaje: 'Escribe la clave de ese equipo.', clave: true }));
      await pagina.esperar(() => document.getElementById('dialogo-clave').open);
      await pagina.ver({ 'titulo-clave': { texto: 'Entrar a Oficina' }, 'nota-clave': { visible: false }, 'recordar-clave': { valor: true } }, 'sin clave');

      await pagina.escribir({ 'clave-remota': 'la de la oficina' });
      await pagina.page.click('#entrar-clave');
      await pagina.pendiente('conectar');
      await pagina.ver({ 'entrar-clave': { desactivado: true } }, 'ocupado');
      await pagina.rechazar('conectar', errorSesion({ mensaje: 'Esa clave no es.', clave: true }));
      await pagina.libre('entrar-clave');
      await pagina.ver({ 'dialogo-clave': { abierto: true }, 'nota-clave': { texto: 'Esa clave no es.', tono: 'falla' }, 'clave-remota': { valor: '' } }, 'rechazada');

      await pagina.page.uncheck('#recordar-clave');
      await pagina.escribir({ 'clave-remota': 'la buena' });
      await pagina.page.click('#entrar-clave');
      await pagina.pendiente('conectar');
      await pagina.rechazar('conectar', errorSesion({ mensaje: 'Ese equipo no está en línea.' }));
      await pagina.libre('entrar-clave');
      await pagina.ver({ 'nota-clave': { texto: 'Ese equipo no está en línea.' }, 'error-conectar': { visible: false } }, 'otro error');

      await pagina.page.click('#entrar-clave');
      await pagina.pendiente('conectar');
      await pagina.responder('conectar', sesionAbierta({ nombre: 'DESKTOP-7Q' }));
      await pagina.esperar(visible, 'sesion');
      await pagina.ver({ 'dialogo-clave': { abierto: false }, 'nombre-remoto': { texto: 'Oficina' } }, 'dentro');
      const pedidos = (await pagina.llamadas('conectar')).map(({ destino, codigo, desatendido, recordar }) => ({ destino, codigo, desatendido, recordar }));
      assert.deepEqual(pedidos, [
        { destino: '987 654 321', codigo: '', desatendido: true, recordar: false },
        { destino: '987 654 321', codigo: 'la de la oficina', desatendido: true, recordar: true },
        { destino: '987 654 321', codigo: 'la buena', desatendido: true, recordar: false },
        { destino: '987 654 321', codigo: 'la buena', desatendido: true, recordar: false },
      ]);
      const guardado = await pagina.evaluar(() => JSON.parse(localStorage.getItem('tolva.conexiones')));
      assert.deepEqual(Object.keys(guardado), ['987654321']);
      assert.equal(guardado['987654321'].destino, '987 654 321');
      assert.ok(guardado['987654321'].ultima > 1e12);
    } finally {
      await pagina.cerrar();
    }
  });
});

// The main view in headless Chromium: this device's card from the app's snapshot, the app's
// events, the sharing switch, start-up, the connect form and the help links.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { chromiumDeLaSuite, coincide, equipo, ver } from './entorno.mjs';

const suite = chromiumDeLaSuite();

async function abrir(ajustes = {}) {
  const pagina = await suite.abrir(ajustes);
  if (!ajustes.quitarId)
    await pagina.esperar(() => document.getElementById('nombre-equipo').textContent !== '');
  return pagina;
}

describe('vista principal', () => {
  it('la tarjeta de este equipo sigue al estado que da la app', async () => {
    for (const [que, cambios, respuestas, esperado] of [
      [
        'sin compartir',
        {},
        {},
        {
          credenciales: { visible: false },
          'ayuda-compartir': { visible: true },
          'estado-anfitrion': { texto: 'Nadie puede conectarse a este equipo.', estado: 'apagado' },
          compartir: { desactivado: false },
          cortar: { visible: false },
          elevar: { visible: false },
        },
      ],
      [
        'compartiendo en la app',
        { compartiendo: true, direcciones: [] },
        {},
        {
          credenciales: { visible: true },
          'ayuda-compartir': { visible: false },
          'mi-id': { texto: '123 456 789' },
          codigo: { texto: '123 456' },
          direcciones: { texto: 'sin red local' },
          'estado-anfitrion': { texto: 'Esperando conexión…', estado: 'esperando' },
          'estado-servidor': { texto: 'Conectando al servidor…', estado: 'conectando' },
          elevar: { visible: true, destacado: 'false' },
          'servicio-estado': { visible: false },
        },
      ],
      [
        'sin servidor',
        { compartiendo: true, servidor: '', direcciones: ['192.168.1.20', '10.0.0.5'] },
        {},
        {
          'servidor-actual': { texto: 'ninguno' },
          'estado-servidor': { texto: 'Sin servidor: solo en tu red', estado: 'local' },
          direcciones: { texto: '192.168.1.20 · 10.0.0.5' },
        },
      ],
      [
        'siempre, por el servicio y sin resumen todavía',
        { compartiendo: true, siempre: true, porServicio: true, desatendido: true, cuenta: { correo: 'ana@example.com' } },
        { servicio_estado: null },
        {
          compartir: { desactivado: true },
          codigo: { texto: '· · ·' },
          'otro-codigo': { desactivado: true },
          'servicio-estado': { visible: true, texto: 'Lo comparte el servicio de Windows, también con la app cerrada y la pantalla bloqueada: así se entra con el acceso desatendido. Para dejar de compartir, desactiva el acceso desatendido.' },
          elevar: { visible: false },
          'cuenta-texto': { texto: 'ana@example.com' },
          'boton-cuenta': { texto: 'Salir' },
          'desatendido-texto': { texto: 'Activo' },
          'boton-desatendido': { texto: 'Desactivar' },
        },
      ],
      [
        'por el servicio con alguien conectado',
        { compartiendo: true, porServicio: true },
        { servicio_estado: { codigo: '987654', visor: 'Luis', servidor: 'enLinea', detalle: '' } },
        {
          codigo: { texto: '987 654' },
          'otro-codigo': { desactivado: true },
          'estado-anfitrion': { texto: 'Luis está viendo y controlando este equipo.', estado: 'conectado' },
          'estado-servidor': { texto: 'Se puede entrar por internet', estado: 'enLinea' },
          cortar: { visible: true },
        },
      ],
      [
        'equipo de empresa con turno',
        { empresa: { nombre: 'Acme', grupo: 'Ventas' }, desatendido: true, tecnico: { correo: 'tec@acme.example', rol: 'Técnico', empresa: 'Acme' } },
        {},
        {
          'cuenta-texto': { texto: 'Técnico de Acme · tec@acme.example' },
          'boton-cuenta': { texto: 'Cerrar turno' },
          'desatendido-texto': { texto: 'Acme · Ventas' },
          'boton-desatendido': { texto: 'Salir de la empresa' },
        },
      ],
      [
        'equipo de empresa sin turno ni grupo',
        { empresa: { nombre: 'Acme', grupo: null }, desatendido: true },
        {},
        { 'cuenta-texto': { texto: 'Equipo de Acme' }, 'boton-cuenta': { texto: 'Entrar como técnico' }, 'desatendido-texto': { texto: 'Acme' } },
      ],
      [
        'sin cuenta',
        {},
        {},
        { 'cuenta-texto': { texto: 'Sin cuenta' }, 'boton-cuenta': { texto: 'Entrar a tu cuenta' }, 'boton-desatendido': { texto: 'Unir a una empresa' } },
      ],
      ['sin cuentas en el servidor', { conCuentas: false }, {}, { cuenta: { visible: false }, desatendido: { visible: false } }],
      ['abierto como administrador', { compartiendo: true, administrador: true }, {}, { 'boton-elevar': { visible: false }, 'elevar-texto': { texto: 'Abierto como administrador: quien te ayuda puede usar las ventanas de administrador. Los avisos de permisos de Windows los contestas tú.' } }],
    ]) {
      const pagina = await abrir({ respuestas: { equipo: equipo(cambios), ...respuestas } });
      try {
        if ('servicio_estado' in respuestas)
          await pagina.esperar(() => window.__tolvaPrueba.llamadas('servicio_estado').length > 0);
        coincide(await pagina.evaluar(ver, Object.keys(esperado)), esperado, que);
      } finally {
        await pagina.cerrar();
      }
    }
  });

  it('los avisos de la app cambian la tarjeta en el orden en que llegan', async () => {
    const pagina = await abrir({ respuestas: { equipo: equipo({ compartiendo: true }) } });
    const emitir = ([nombre, carga]) => window.__tolvaPrueba.emitir(nombre, carga);
    try {
      for (const [evento, esperado] of [
        [['anfitrion', { tipo: 'servidor', estado: 'rechazado', detalle: 'Ese equipo ya está registrado.' }], { 'estado-servidor': { texto: 'Ese equipo ya está registrado.', estado: 'rechazado' } }],
        [['anfitrion', { tipo: 'servidor', estado: 'sinConexion', detalle: 'tiempo agotado' }], { 'estado-servidor': { texto: 'Sin conexión al servidor: solo en tu red', ayuda: 'tiempo agotado' } }],
        [['anfitrion', { tipo: 'rechazado', direccion: 'por internet', motivo: 'x' }], { 'nota-anfitrion': { texto: 'Alguien intentó entrar por internet con un código equivocado.', tono: 'aviso' } }],
        [['anfitrion', { tipo: 'rechazado', direccion: '192.168.1.7', motivo: 'x' }], { 'nota-anfitrion': { texto: 'Alguien intentó entrar desde 192.168.1.7 con un código equivocado.' } }],
        [['anfitrion', { tipo: 'codigoNuevo', codigo: '555666' }], { codigo: { texto: '555 666' }, 'nota-anfitrion': { texto: 'Hubo varios intentos con códigos equivocados, así que el código cambió.', tono: 'aviso' } }],
        [['anfitrion', { tipo: 'conectado', visor: 'Luis', direccion: '192.168.1.7' }], { 'estado-anfitrion': { texto: 'Luis (192.168.1.7) está viendo y controlando este equipo.', estado: 'conectado' }, cortar: { visible: true }, 'nota-anfitrion': { visible: false } }],
        [['anfitrion', { tipo: 'bloqueo', motivo: 'administrador' }], { elevar: { destacado: 'true' }, 'elevar-texto': { texto: 'Quien te ayuda no puede usar la ventana de administrador que tienes al frente. Haz tú el clic, o abre Brena Tolva como administrador: la sesión se corta y te da un código nuevo.' } }],
        [['anfitrion', { tipo: 'desconectado', visor: 'Luis', motivo: 'Cerró la sesión.' }], { elevar: { destacado: 'false' }, 'estado-anfitrion': { estado: 'esperando' }, 'nota-anfitrion': { texto: 'Terminó la sesión con Luis. Cerró la sesión.', tono: 'normal' } }],
        [['anfitrion', { tipo: 'archivoRecibido', visor: 'Luis', nombre: 'informe.pdf', ruta: null }], { 'nota-anfitrion': { texto: 'Luis te mandó «informe.pdf». Quedó en Descargas › Brena Tolva.' }, 'mostrar-recibidos': { visible: true } }],
        [['anfitrion', { tipo: 'otraCosa' }], { 'nota-anfitrion': { texto: 'Luis te mandó «informe.pdf». Quedó en Descargas › Brena Tolva.' } }],
      ]) {
        await pagina.evaluar(emitir, evento);
        coincide(await pagina.evaluar(ver, Object.keys(esperado)), esperado, JSON.stringify(evento));
      }
      // "turno-cerrado": the snapshot is asked again and the server's text shows.
      await pagina.evaluar(emitir, ['turno-cerrado', 'Tu turno se cerró.']);
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('equipo').length === 2);
      await pagina.esperar(() => document.getElementById('error-conectar').textContent === 'Tu turno se cerró.');
      assert.equal(pagina.errores.length, 0, pagina.errores.join('\n'));
    } finally {
      await pagina.cerrar();
    }
  });

  it('un servidor vacío deja la línea en "solo en tu red" lleguen los avisos que lleguen', async () => {
    const pagina = await abrir({ respuestas: { equipo: equipo({ compartiendo: true, servidor: '' }) } });
    try {
      await pagina.evaluar(() => window.__tolvaPrueba.emitir('anfitrion', { tipo: 'servidor', estado: 'enLinea', detalle: '' }));
      coincide(await pagina.evaluar(ver, ['estado-servidor']), { 'estado-servidor': { texto: 'Sin servidor: solo en tu red' } }, 'servidor vacío');
    } finally {
      await pagina.cerrar();
    }
  });

  it('un compartir que falla devuelve el interruptor y dice por qué', async () => {
    const pagina = await abrir({ respuestas: { compartir: { rechazo: 'No se pudo abrir el puerto 47800.' } } });
    try {
      await pagina.page.click('label[for=compartir]');
      await pagina.esperar(() => document.getElementById('nota-anfitrion').textContent !== '');
      const r = await pagina.evaluar(() => ({
        marcado: document.getElementById('compartir').checked,
        desactivado: document.getElementById('compartir').disabled,
        pedido: window.__tolvaPrueba.llamadas('compartir')[0].argumentos,
      }));
      assert.deepEqual(r, { marcado: false, desactivado: false, pedido: { activo: true } });
      coincide(await pagina.evaluar(ver, ['nota-anfitrion']), { 'nota-anfitrion': { texto: 'No se pudo abrir el puerto 47800.', tono: 'falla' } }, 'error');
    } finally {
      await pagina.cerrar();
    }
  });

  it('al abrirse como administrador por el servicio vuelve a pedir compartir y lo cuenta', async () => {
    const inicial = equipo({ compartirAlAbrir: true, compartiendo: true, porServicio: true, alIniciar: true });
    const pagina = await abrir({ respuestas: { equipo: inicial, compartir: inicial, servicio_estado: null } });
    try {
      await pagina.esperar(() => document.getElementById('nota-anfitrion').textContent !== '');
      const r = await pagina.evaluar(() => ({
        comandos: window.__tolvaPrueba.invocaciones.map((i) => i.comando),
        compartir: window.__tolvaPrueba.llamadas('compartir')[0].argumentos,
        nota: document.getElementById('nota-anfitrion').textContent,
        version: document.getElementById('version').textContent,
        minimizada: window.__tolvaPrueba.ventana.minimizada,
        clase: document.body.className,
      }));
      assert.deepEqual(r, {
        comandos: ['equipo', 'servicio_estado', 'compartir'],
        compartir: { activo: true },
        nota: 'Brena Tolva se abrió como administrador y sigue compartiendo, con un código nuevo.',
        version: 'v0.0.0',
        minimizada: true,
        clase: 'so-windows',
      });
    } finally {
      await pagina.cerrar();
    }
  });

  it('el formulario de conexión da forma al ID y al código y revisa lo que falta', async () => {
    const pagina = await abrir({ respuestas: { conectar: { rechazo: { mensaje: 'Ese código no sirve.', cuenta: false, clave: false, turno: false } } } });
    const escribir = async (id, texto) => {
      await pagina.page.fill(`#${id}`, '');
      await pagina.page.type(`#${id}`, texto);
      return pagina.evaluar((i) => document.getElementById(i).value, id);
    };
    try {
      for (const [id, escrito, queda] of [
        ['direccion', '123456789', '123 456 789'],
        ['direccion', '1234567890', '123 456 789'],
        ['direccion', '192.168.1.20', '192.168.1.20'],
        ['direccion', 'portatil-luis', 'portatil-luis'],
        ['codigo-remoto', '12a3456', '123 456'],
        ['codigo-remoto', '12', '12'],
      ])
        assert.equal(await escribir(id, escrito), queda, `${id}: ${escrito}`);
      const enviar = async () => {
        await pagina.page.click('#conectar');
        return pagina.evaluar(() => [document.getElementById('error-conectar').textContent, document.getElementById('error-conectar').dataset.tono]);
      };
      await escribir('direccion', ' ');
      assert.deepEqual(await enviar(), ['Escribe el ID o la dirección del otro equipo.', 'falla']);
      await escribir('direccion', '123456789');
      assert.deepEqual(await enviar(), ['El código tiene 6 dígitos.', 'falla']);
      await escribir('codigo-remoto', '654321');
      await pagina.page.click('#conectar');
      await pagina.esperar(() => document.getElementById('error-conectar').textContent === 'Ese código no sirve.');
      const r = await pagina.evaluar(() => ({
        pedido: window.__tolvaPrueba.llamadas('conectar')[0].argumentos,
        boton: [document.getElementById('conectar').textContent, document.getElementById('conectar').disabled],
      }));
      assert.equal(r.pedido.destino, '123 456 789');
      assert.equal(r.pedido.codigo, '654321');
      assert.equal(r.pedido.desatendido, false);
      assert.equal(r.pedido.recordar, false);
      assert.deepEqual(r.boton, ['Conectar', false]);
    } finally {
      await pagina.cerrar();
    }
  });

  it('los botones de ayuda abren su página', async () => {
    const pagina = await abrir();
    try {
      await pagina.page.click('.barra [data-pagina=ayuda]');
      await pagina.page.click('[data-pagina="ayuda/ayudar"]');
      const paginas = await pagina.evaluar(() => window.__tolvaPrueba.llamadas('abrir_pagina').map((l) => l.argumentos.pagina));
      assert.deepEqual(paginas, ['ayuda', 'ayuda/ayudar']);
    } finally {
      await pagina.cerrar();
    }
  });

  it('los textos de fuera entran como texto, nunca como HTML', async () => {
    const hostil = (que) => `<img src=x onerror="window.__mal='${que}'"><b id="inyectado">${que}</b>`;
    const pagina = await abrir({
      respuestas: {
        equipo: equipo({ nombre: hostil('nombre'), compartiendo: true, direcciones: [hostil('red')], cuenta: { correo: hostil('correo') } }),
        conectar: { rechazo: { mensaje: hostil('mensaje'), cuenta: false, clave: false, turno: false } },
      },
    });
    try {
      await pagina.evaluar((h) => {
        window.__tolvaPrueba.emitir('anfitrion', { tipo: 'conectado', visor: h, direccion: h });
        window.__tolvaPrueba.emitir('anfitrion', { tipo: 'archivoLlevado', visor: h, nombre: h });
      }, hostil('visor'));
      await pagina.page.fill('#direccion', '192.168.1.30');
      await pagina.page.fill('#codigo-remoto', '654321');
      await pagina.page.click('#conectar');
      await pagina.esperar(() => document.getElementById('error-conectar').textContent !== '');
      await new Promise((r) => setTimeout(r, 100));
      const r = await pagina.evaluar(() => ({
        inyectados: document.querySelectorAll('#inyectado, #app img').length,
        mal: window.__mal ?? null,
        nombre: document.getElementById('nombre-equipo').textContent,
        correo: document.querySelector('#cuenta-texto b').textContent,
        error: document.getElementById('error-conectar').textContent,
      }));
      assert.deepEqual(r, {
        inyectados: 0,
        mal: null,
        nombre: hostil('nombre'),
        correo: hostil('correo'),
        error: hostil('mensaje'),
      });
    } finally {
      await pagina.cerrar();
    }
  });

  it('sin un elemento que necesita, la página se detiene diciendo cuál', async () => {
    const pagina = await abrir({ quitarId: 'medidas' });
    try {
      await pagina.esperar(() => true);
      await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual(pagina.errores, ['falta #medidas en index.html']);
    } finally {
      await pagina.cerrar();
    }
  });
});

// The connection list in headless Chromium: the page's local storage (the move from the older
// list, the keys of destinations), the cards and their times, own devices with their online
// states, the search, the naming dialog, the refresh timers and the idle technician shift.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { chromiumDeLaSuite, conectarDesdeFormulario, equipo, sesionAbierta, visible } from './entorno.mjs';

const suite = chromiumDeLaSuite();

async function abrir(ajustes = {}, opciones) {
  const pagina = await suite.abrir(ajustes, opciones);
  await pagina.esperar(() => document.getElementById('nombre-equipo').textContent !== '');
  return pagina;
}

// The cards of one list as the person reads them.
function tarjetas(lista) {
  return [...document.querySelectorAll(`#${lista} .tarjeta-equipo`)].map((t) => ({
    estado: t.dataset.estado,
    etiqueta: t.querySelector('.estado-equipo').textContent,
    nombre: t.querySelector('.nombre-tarjeta').textContent,
    destino: t.querySelector('.destino-tarjeta').textContent,
    ultima: t.querySelector('.ultima')?.textContent ?? null,
    lapiz: !!t.querySelector('.lapiz'),
  }));
}

const texto = (id) => document.getElementById(id).textContent;
const textos = (ids) => ids.map((id) => document.getElementById(id).textContent);
const guardado = () => JSON.parse(localStorage.getItem('tolva.conexiones'));
const llamadas = (comando) => window.__tolvaPrueba.llamadas(comando).map((l) => l.argumentos);

async function conectarYTerminar(pagina, destino) {
  await conectarDesdeFormulario(pagina, destino, '654321');
  await pagina.esperar(visible, 'sesion');
  await pagina.evaluar(() => window.__tolvaPrueba.fin('El otro equipo dejó de compartir.'));
  await pagina.esperar(visible, 'inicio');
}

// Clicks a card's button by its text, inside the card that reads that destination.
const tocar = (pagina, destino, boton) =>
  pagina.page.click(`.tarjeta-equipo:has(.destino-tarjeta:text-is("${destino}")) button:text-is("${boton}")`);

const MIN = 60 * 1000;
const HORA = 60 * MIN;
const DIA = 24 * HORA;

describe('conexiones', () => {
  it('la lista vieja se lee en su orden, sin horas, y no se escribe hasta la primera conexión', async () => {
    const pagina = await abrir({
      almacen: { 'tolva.recientes': JSON.stringify(['123 456 789', 'PC-Luis.local', '192.168.1.30']) },
      respuestas: { en_linea: [] },
    });
    try {
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('en_linea').length === 1);
      assert.deepEqual(await pagina.evaluar(tarjetas, 'lista-recientes'), [
        { estado: 'fuera', etiqueta: 'Desconectado', nombre: 'Equipo por ID', destino: '123 456 789', ultima: null, lapiz: true },
        { estado: 'local', etiqueta: 'En tu red', nombre: 'Equipo en tu red', destino: 'PC-Luis.local', ultima: null, lapiz: true },
        { estado: 'local', etiqueta: 'En tu red', nombre: 'Equipo en tu red', destino: '192.168.1.30', ultima: null, lapiz: true },
      ]);
      assert.deepEqual(await pagina.evaluar(llamadas, 'en_linea'), [{ ids: ['123 456 789'] }]);
      assert.equal(await pagina.evaluar(texto, 'titulo-recientes'), 'Recientes · 3');
      assert.equal(await pagina.evaluar(visible, 'barra-conexiones'), false);
      assert.equal(await pagina.evaluar(visible, 'sin-conexiones'), false);
      assert.equal(await pagina.evaluar(() => localStorage.getItem('tolva.conexiones')), null);

      // The first connect writes the old entries along with the new one.
      await conectarYTerminar(pagina, '10.0.0.7');
      const g = await pagina.evaluar(guardado);
      assert.deepEqual(Object.keys(g).sort(), ['10.0.0.7', '123456789', '192.168.1.30', 'pc-luis.local']);
      assert.deepEqual([g['123456789'].ultima, g['pc-luis.local'].ultima, g['192.168.1.30'].ultima], [3, 2, 1]);
      assert.equal(await pagina.evaluar(() => localStorage.getItem('tolva.recientes')), JSON.stringify(['123 456 789', 'PC-Luis.local', '192.168.1.30']));
      const ahora = await pagina.evaluar(tarjetas, 'lista-recientes');
      assert.deepEqual(ahora.map((t) => [t.destino, t.ultima]), [
        ['10.0.0.7', 'Última conexión: recién'],
        ['123 456 789', null],
        ['PC-Luis.local', null],
        ['192.168.1.30', null],
      ]);

      // Four entries show the search; spaces do not count on either side.
      assert.equal(await pagina.evaluar(visible, 'barra-conexiones'), true);
      for (const [buscado, destinos, titulo] of [
        ['456789', ['123 456 789'], 'Recientes · 1 de 4'],
        ['1 2 3 4', ['123 456 789'], 'Recientes · 1 de 4'],
        ['PC-LUIS', ['PC-Luis.local'], 'Recientes · 1 de 4'],
        ['otra cosa', [], 'Recientes · 0 de 4'],
        ['', ['10.0.0.7', '123 456 789', 'PC-Luis.local', '192.168.1.30'], 'Recientes · 4'],
      ]) {
        await pagina.page.fill('#buscar', buscado);
        assert.deepEqual((await pagina.evaluar(tarjetas, 'lista-recientes')).map((t) => t.destino), destinos, buscado);
        assert.equal(await pagina.evaluar(texto, 'titulo-recientes'), titulo, buscado);
      }
      await pagina.page.fill('#buscar', 'otra cosa');
      assert.equal(await pagina.evaluar(texto, 'lista-recientes'), 'Ninguno coincide con la búsqueda.');

      // "Quitar" forgets it; back at three the search goes and its text with it.
      await pagina.page.fill('#buscar', '');
      await tocar(pagina, '10.0.0.7', 'Quitar');
      assert.deepEqual(Object.keys(await pagina.evaluar(guardado)).sort(), ['123456789', '192.168.1.30', 'pc-luis.local']);
      assert.equal(await pagina.evaluar(visible, 'barra-conexiones'), false);

      // A recent's "Conectar" fills the form and asks for the code.
      await tocar(pagina, '123 456 789', 'Conectar');
      const formulario = await pagina.evaluar(() => ({
        direccion: document.getElementById('direccion').value,
        nota: document.getElementById('error-conectar').textContent,
        foco: document.activeElement.id,
      }));
      assert.deepEqual(formulario, { direccion: '123 456 789', nota: 'Escribe el código que te dicten desde ese equipo.', foco: 'codigo-remoto' });
    } finally {
      await pagina.cerrar();
    }
  });

  it('un destino escrito de varias formas es una sola entrada; su nombre local abre la sesión', async () => {
    const pagina = await abrir({ respuestas: { conectar: sesionAbierta({ nombre: 'DESKTOP-7Q' }) } });
    try {
      for (const destino of ['123456789', '  123 456 789 ', 'PC-Luis.Local', ' pc-luis.LOCAL  ']) await conectarYTerminar(pagina, destino);
      const g = await pagina.evaluar(guardado);
      assert.deepEqual(Object.keys(g).sort(), ['123456789', 'pc-luis.local']);
      assert.equal(g['123456789'].destino, '123 456 789');
      assert.equal(g['pc-luis.local'].destino, 'pc-luis.LOCAL');

      await pagina.page.click('.tarjeta-equipo:has(.destino-tarjeta:text-is("123 456 789")) .lapiz');
      assert.deepEqual(await pagina.evaluar(textos, ['titulo-nombre', 'ayuda-nombre']), ['Ponle un nombre', 'Para reconocer 123 456 789. Queda guardado en este equipo.']);
      await pagina.page.fill('#nombre-conexion', '  Caja del local  ');
      await pagina.page.click('#guardar-nombre');
      assert.equal((await pagina.evaluar(guardado))['123456789'].nombre, 'Caja del local');
      assert.equal((await pagina.evaluar(tarjetas, 'lista-recientes')).find((t) => t.destino === '123 456 789').nombre, 'Caja del local');

      await conectarDesdeFormulario(pagina, '123 456 789', '654321');
      await pagina.esperar(visible, 'sesion');
      assert.equal(await pagina.evaluar(texto, 'nombre-remoto'), 'Caja del local');
      await pagina.evaluar(() => window.__tolvaPrueba.fin('El otro equipo dejó de compartir.'));
      await pagina.esperar(visible, 'inicio');
      assert.equal((await pagina.evaluar(guardado))['123456789'].nombre, 'Caja del local');

      // An empty name takes the local one away.
      await pagina.page.click('.tarjeta-equipo:has(.destino-tarjeta:text-is("123 456 789")) .lapiz');
      assert.equal(await pagina.evaluar(texto, 'titulo-nombre'), 'Cambiar «Caja del local»');
      await pagina.page.fill('#nombre-conexion', '   ');
      await pagina.page.click('#guardar-nombre');
      assert.equal('nombre' in (await pagina.evaluar(guardado))['123456789'], false);
      assert.equal((await pagina.evaluar(tarjetas, 'lista-recientes')).find((t) => t.destino === '123 456 789').nombre, 'Equipo por ID');
    } finally {
      await pagina.cerrar();
    }
  });

  it('"Última conexión" según el tiempo pasado, y a lo sumo 8 recientes', async () => {
    const ahora = Date.now();
    const casos = [
      [-HORA, 'Última conexión: recién'],
      [30 * 1000, 'Última conexión: recién'],
      [90 * 1000, 'Última conexión: hace 2 min'],
      [2.5 * HORA, 'Última conexión: hace 3 h'],
      [30 * HORA, 'Última conexión: ayer'],
      [3.5 * DIA, 'Última conexión: hace 4 días'],
      [6 * DIA + 23 * HORA, 'Última conexión: hace 7 días'],
      [ahora - new Date(2024, 2, 5, 12).getTime(), 'Última conexión: 5 mar'],
    ];
    const conexiones = Object.fromEntries(casos.map(([hace], i) => [`10.0.0.${i}`, { destino: `10.0.0.${i}`, ultima: ahora - hace }]));
    // Older than all of them: left out.
    conexiones['10.0.0.99'] = { destino: '10.0.0.99', ultima: 5 };
    const pagina = await abrir({ almacen: { 'tolva.conexiones': JSON.stringify(conexiones) } });
    try {
      const vistas = await pagina.evaluar(tarjetas, 'lista-recientes');
      assert.deepEqual(vistas.map((t) => [t.destino, t.ultima]), casos.map(([, esperado], i) => [`10.0.0.${i}`, esperado]));
      assert.equal(await pagina.evaluar(texto, 'titulo-recientes'), 'Recientes · 8');
    } finally {
      await pagina.cerrar();
    }
  });

  it('equipos propios: en línea o no, sin repetirse entre los recientes, su nombre en la cuenta', async () => {
    const ahora = Date.now();
    const propios = [
      { id: '987 654 321', nombre: 'Oficina', sistema: 'windows', recordada: true, grupo: null },
      { id: '555 444 333', nombre: '<img src=x onerror="window.__mal=1">Casa', sistema: 'windows', recordada: false, grupo: 'Familia' },
    ];
    const pagina = await abrir({
      almacen: {
        'tolva.conexiones': JSON.stringify({
          987654321: { destino: '987 654 321', ultima: ahora - 2 * MIN, nombre: 'La de la oficina' },
          111222333: { destino: '111 222 333', ultima: ahora - 3 * MIN },
        }),
      },
      respuestas: {
        equipo: equipo({ cuenta: { correo: 'ana@example.com' } }),
        equipos_propios: propios,
        en_linea: ['987 654 321', '111 222 333'],
        renombrar_propio: { rechazo: 'Ese nombre ya lo tiene otro equipo.' },
      },
    });
    try {
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('en_linea').length === 1);
      await pagina.esperar(() => document.querySelector('#lista-propios [data-estado="en-linea"]'));
      assert.deepEqual(await pagina.evaluar(tarjetas, 'lista-propios'), [
        { estado: 'en-linea', etiqueta: 'En línea', nombre: 'Oficina', destino: '987 654 321', ultima: 'Última conexión: hace 2 min', lapiz: true },
        { estado: 'fuera', etiqueta: 'Desconectado', nombre: propios[1].nombre, destino: '555 444 333 · Familia', ultima: null, lapiz: true },
      ]);
      assert.deepEqual((await pagina.evaluar(tarjetas, 'lista-recientes')).map((t) => [t.destino, t.estado]), [['111 222 333', 'en-linea']]);
      assert.deepEqual(await pagina.evaluar(llamadas, 'en_linea'), [{ ids: ['987 654 321', '555 444 333', '987 654 321', '111 222 333'] }]);
      assert.deepEqual(await pagina.evaluar(() => [document.getElementById('titulo-propios').textContent, document.getElementById('titulo-propios').title]), [
        'Tus equipos sin código · 2',
        'Entras sin que haya nadie, con tu cuenta y la clave de cada uno.',
      ]);
      assert.deepEqual(await pagina.evaluar(() => [document.querySelectorAll('#app img').length, window.__mal ?? null]), [0, null]);

      // Renaming an own device goes to the account; an error stays in the dialog.
      await pagina.page.click('.tarjeta-equipo:has(.destino-tarjeta:text-is("555 444 333 · Familia")) .lapiz');
      assert.equal(await pagina.evaluar(texto, 'ayuda-nombre'), 'Para reconocer 555 444 333. Queda en tu cuenta: lo vas a ver así desde todos tus equipos.');
      await pagina.page.fill('#nombre-conexion', ' Casa de campo ');
      await pagina.page.click('#guardar-nombre');
      await pagina.esperar(visible, 'nota-nombre');
      assert.equal(await pagina.evaluar(texto, 'nota-nombre'), 'Ese nombre ya lo tiene otro equipo.');
      await pagina.evaluar(() => (window.__tolvaPrueba.respuestas.renombrar_propio = 'Casa de campo (Ana)'));
      await pagina.page.click('#guardar-nombre');
      await pagina.esperar(() => !document.getElementById('dialogo-nombre').open);
      assert.deepEqual(await pagina.evaluar(llamadas, 'renombrar_propio'), [
        { id: '555 444 333', nombre: 'Casa de campo' },
        { id: '555 444 333', nombre: 'Casa de campo' },
      ]);
      assert.equal((await pagina.evaluar(tarjetas, 'lista-propios'))[1].nombre, 'Casa de campo (Ana)');

      // Signing out empties the own list.
      await pagina.evaluar(() => (window.__tolvaPrueba.respuestas.salir = window.__tolvaPrueba.respuestas.equipo));
      await pagina.evaluar(() => (window.__tolvaPrueba.respuestas.salir.cuenta = null));
      await pagina.page.click('#boton-cuenta');
      await pagina.esperar(() => document.getElementById('propios').hidden);
      assert.deepEqual((await pagina.evaluar(tarjetas, 'lista-recientes')).map((t) => t.destino), ['987 654 321', '111 222 333']);
    } finally {
      await pagina.cerrar();
    }
  });

  it('un equipo de empresa sin turno invita a entrar como técnico; con turno, sus equipos sin lápiz', async () => {
    const acme = { empresa: { nombre: 'Acme', grupo: null }, desatendido: true, compartiendo: true };
    const sinTurno = await abrir({ respuestas: { equipo: equipo(acme) } });
    try {
      assert.deepEqual(await sinTurno.evaluar(() => ['titulo-propios', 'lista-propios', 'sin-conexiones'].map((id) => { const e = document.getElementById(id); return e.hidden ? null : e.textContent; })), [
        'Equipos de Acme',
        'Entra como técnico para ver los equipos de Acme y entrar a ellos sin clave.Entrar como técnico',
        null,
      ]);
      assert.deepEqual(await sinTurno.evaluar(llamadas, 'equipos_propios'), []);
      await sinTurno.page.click('#lista-propios button');
      assert.equal(await sinTurno.evaluar(() => document.getElementById('dialogo-turno').open), true);
    } finally {
      await sinTurno.cerrar();
    }
    const conTurno = await abrir({
      respuestas: {
        equipo: equipo({ ...acme, tecnico: { correo: 'tec@acme.example', rol: 'Técnico', empresa: 'Acme', vence: 0 } }),
        equipos_propios: [{ id: '222 333 444', nombre: 'Caja 1', sistema: 'windows', recordada: false, grupo: 'Tiendas' }],
      },
    });
    try {
      await conTurno.esperar(() => document.querySelectorAll('#lista-propios .tarjeta-equipo').length === 1);
      assert.equal(await conTurno.evaluar(texto, 'titulo-propios'), 'Equipos de Acme · 1');
      assert.equal((await conTurno.evaluar(tarjetas, 'lista-propios'))[0].lapiz, false);
      assert.equal(await conTurno.evaluar(() => document.getElementById('ayuda-propios').dataset.pagina), 'ayuda/desatendido#tecnicos');
    } finally {
      await conTurno.cerrar();
    }
  });

  it('los relojes: en línea cada 20 s, equipos cada 5 min o al volver el foco (no antes de 15 s), y el turno se cierra tras 30 min sin uso', async () => {
    const turno = { empresa: { nombre: 'Acme', grupo: null }, desatendido: true, compartiendo: true };
    const conTurno = equipo({ ...turno, tecnico: { correo: 'tec@acme.example', rol: 'Técnico', empresa: 'Acme', vence: 0 } });
    const pagina = await abrir(
      {
        respuestas: {
          equipo: conTurno,
          compartir: conTurno,
          cerrar_turno: equipo(turno),
          equipos_propios: [{ id: '222 333 444', nombre: 'Caja 1', sistema: 'windows', recordada: false, grupo: null }],
          en_linea: ['222 333 444'],
        },
      },
      { reloj: true },
    );
    const cuantas = (comando) => pagina.evaluar((c) => window.__tolvaPrueba.llamadas(c).length, comando);
    const { clock } = pagina.page;
    try {
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('en_linea').length === 1);
      await pagina.evaluar(() => window.dispatchEvent(new Event('focus')));
      assert.equal(await cuantas('equipos_propios'), 1, 'el foco antes de 15 s no vuelve a pedir');
      await clock.runFor(20000);
      assert.equal(await cuantas('en_linea'), 2);
      await pagina.evaluar(() => window.dispatchEvent(new Event('focus')));
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('equipos_propios').length === 2);
      await clock.fastForward(5 * MIN);
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('equipos_propios').length === 3);

      // About 29 minutes without use since the page loaded: still open.
      await clock.fastForward(23 * MIN);
      assert.equal(await cuantas('cerrar_turno'), 0);
      await clock.fastForward(2 * MIN);
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('cerrar_turno').length === 1);
      await pagina.esperar(() => document.getElementById('cuenta-texto').textContent === 'Equipo de Acme');
      assert.equal(await pagina.evaluar(texto, 'error-conectar'), 'Se cerró tu turno por 30 minutos sin usar Brena Tolva. Para volver, entra con tu correo y tu clave.');
      assert.equal(await pagina.evaluar(texto, 'titulo-propios'), 'Equipos de Acme');
    } finally {
      await pagina.cerrar();
    }
  });

  it('una sesión abierta cuenta como uso y detiene las consultas; al terminar, en_linea fallido deja todo "Desconectado"', async () => {
    const conTurno = equipo({
      empresa: { nombre: 'Acme', grupo: null },
      desatendido: true,
      compartiendo: true,
      tecnico: { correo: 'tec@acme.example', rol: 'Técnico', empresa: 'Acme', vence: 0 },
    });
    const pagina = await abrir(
      {
        respuestas: {
          equipo: conTurno,
          compartir: conTurno,
          equipos_propios: [{ id: '222 333 444', nombre: 'Caja 1', sistema: 'windows', recordada: false, grupo: null }],
          en_linea: ['222 333 444'],
        },
      },
      { reloj: true },
    );
    const cuantas = (comando) => pagina.evaluar((c) => window.__tolvaPrueba.llamadas(c).length, comando);
    try {
      await pagina.esperar(() => document.querySelector('#lista-propios [data-estado="en-linea"]'));
      await pagina.page.click('#lista-propios button:text-is("Conectar")');
      await pagina.esperar(visible, 'sesion');
      for (let i = 0; i < 4; i++) await pagina.page.clock.fastForward(10 * MIN);
      await pagina.evaluar(() => window.dispatchEvent(new Event('focus')));
      assert.deepEqual([await cuantas('cerrar_turno'), await cuantas('en_linea'), await cuantas('equipos_propios')], [0, 1, 1]);
      await pagina.evaluar(() => (window.__tolvaPrueba.respuestas.en_linea = { rechazo: 'Sin conexión al servidor.' }));
      await pagina.evaluar(() => window.__tolvaPrueba.fin('El otro equipo dejó de compartir.'));
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('en_linea').length === 2);
      await pagina.esperar(() => document.querySelector('#lista-propios [data-estado="fuera"]'));
      assert.equal((await pagina.evaluar(tarjetas, 'lista-propios'))[0].etiqueta, 'Desconectado');
    } finally {
      await pagina.cerrar();
    }
  });
});

#pragma once
// The exit handler: a run that asked the service to share tells it to stop when the app
// ends, and only then.

namespace app {
class Estado;
}

namespace app::ventana {

// The run loop's events as the handler sees them.
enum class EventoCiclo {
  Listo,            // the loop is ready
  PedidoDeSalida,   // something asked to end the app (the window is closing)
  Salida,           // the loop has ended: the app is exiting
};

class AtenderSalida {
 public:
  // Acts on Salida only: when Estado.por_servicio is set, sends "PARAR" to the service and
  // drops the reply.
  // A second Salida sends nothing.
  void operator()(EventoCiclo evento, Estado& estado);

 private:
  bool hecho_ = false;
};

}  // namespace app::ventana

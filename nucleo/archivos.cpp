#include "nucleo/archivos.h"

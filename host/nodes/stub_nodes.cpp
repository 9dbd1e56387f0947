// placeholder until the library lands
#include "kes_nodes.h"

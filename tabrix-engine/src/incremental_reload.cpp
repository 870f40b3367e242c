#include "tabrix-engine/incremental_reload.hpp"

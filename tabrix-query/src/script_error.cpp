#include "tabrix-query/script_error.hpp"

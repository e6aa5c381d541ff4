#include "korv/responses.hpp"

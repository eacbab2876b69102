// The query language: the query model, the compile context and the
// execution context. The compiled-query interface (skiv::ISkiv, IFeeder)
// joins them here.
#pragma once

#include "tvr/skiv/context.h"
#include "tvr/skiv/expr.h"
#include "tvr/skiv/factory.h"
#include "tvr/skiv/kinds.h"

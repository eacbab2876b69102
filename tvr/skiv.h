// The query language: the query model, the compile context, the execution
// context and the compiled-query interface (skiv::ISkiv, IFeeder).
#pragma once

#include "tvr/skiv/context.h"
#include "tvr/skiv/expr.h"
#include "tvr/skiv/factory.h"
#include "tvr/skiv/kinds.h"
#include "tvr/skiv/query.h"

// The store's whole public surface.
#pragma once

#include "varnel/config.h"
#include "varnel/database.h"
#include "varnel/error.h"
#include "varnel/file_system.h"
#include "varnel/iterator.h"
#include "varnel/keyspace.h"
#include "varnel/logging.h"

// The whole public surface of the engine in one include.
#pragma once

#include "scrivel/analysis.h"
#include "scrivel/collector.h"
#include "scrivel/document.h"
#include "scrivel/error.h"
#include "scrivel/index.h"
#include "scrivel/logging.h"
#include "scrivel/query.h"
#include "scrivel/reader.h"
#include "scrivel/schema.h"
#include "scrivel/version.h"
#include "scrivel/writer.h"

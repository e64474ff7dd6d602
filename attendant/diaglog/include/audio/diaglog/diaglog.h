// Former path of the diagnostic log's header, kept while code that still names it moves over.
// Include "diaglog/diaglog.h".
#pragma once

#include "diaglog/diaglog.h"

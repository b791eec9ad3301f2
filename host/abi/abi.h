// The whole host binary interface.
#pragma once

#include "errors.h"
#include "hash_table.h"
#include "ids.h"
#include "io_table.h"
#include "list_table.h"
#include "lock_table.h"
#include "objptr_table.h"
#include "records.h"
#include "registration.h"
#include "root_table.h"
#include "string_table.h"
#include "system_table.h"
#include "types.h"

// A cache of libyara's 1 MiB arena blocks for the fuzz targets that compile rules (see the .cpp).
#pragma once

namespace korvanel::fuzz {

// Points libyara's allocation calls at the cache; once, before libyara allocates its first arena.
void cache_yara_arenas();

}  // namespace korvanel::fuzz

// The representations a consumer may request through requested_schema, and the writers
// that give a decoded text column in each: utf8 as decoded, large_utf8 (int64 offsets),
// utf8_view, and dictionary<int32, utf8>. A request that differs from the batch in any other
// way is answered with the batch's own schema; one that names other columns, or the same
// in another order, is refused.
#pragma once

#include <vector>

#include "arrow_abi.h"
#include "arrow_cdata.h"

namespace tickcodec::arrow {

enum class Rep { kOwn, kLargeUtf8, kStringView, kDictionary };

// One representation per top-level column.
using Request = std::vector<Rep>;

// The representations `requested` asks of the batch of layout `layout` (empty for none).
// Throws ValueError when its column names or their order differ from the layout's.
Request negotiate(const ArrowSchema *requested, const Node &layout);

// The batch with its columns in the requested representations; the buffers a column keeps
// are shared, not copied. `batch` itself when nothing changes. Throws std::bad_alloc.
NodeRef represent(const NodeRef &batch, const Request &request);

}  // namespace tickcodec::arrow

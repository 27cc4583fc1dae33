// Raise sites of the pipeline template, kept out of its header.
#include <tolvkit/exception/classes.h>
#include <tolvkit/pool/pipeline.h>

namespace tolvkit::pool_detail {

void raiseEmptyNodeList() { TOLV_THROW(exception::InvalidArgument, "Empty node list"); }
void raiseEnqueueAtEnd() { TOLV_THROW(exception::Exception, "Enqueue at the end of pipeline"); }

}  // namespace tolvkit::pool_detail

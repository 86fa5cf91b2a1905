#include "python/item_data.h"

#include <memory>
#include <string_view>
#include <utility>

#include "python/convert.h"
#include "python/object_attachment.h"
#include "python/py_text.h"

namespace brask::py {

bool convert_item_data(PyObject* obj, const char* name, engine::Bytes* data,
                       std::unique_ptr<engine::Attachment>* carried) {
  if (!PyBytes_Check(obj)) return convert_bytes(obj, name, data);  // its TypeError
  std::string_view view;
  if (!bytes_view(obj, &view)) return false;
  if (view.size() < kCarriedItemBytes) {
    data->assign(view.data(), view.size());
    return true;
  }
  Ref copy =
      Ref::steal(PyBytes_FromStringAndSize(view.data(), static_cast<Py_ssize_t>(view.size())));
  if (!copy) return false;
  *carried = std::make_unique<ObjectAttachment>(std::move(copy));
  return true;
}

}  // namespace brask::py

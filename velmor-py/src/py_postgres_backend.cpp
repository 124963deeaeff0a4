#include "py_postgres_backend.h"

#include <string>
#include <utility>

#include "args.h"
#include "convert.h"
#include "entry_guard.h"
#include "gil.h"
#include "messages.h"
#include "velmor/core/clock.h"
#include "velmor/postgres/url.h"

namespace velmor::py {
namespace {

using Value = PostgresBackendValue;

constexpr Signature<1> kNew{"PyPostgresBackend.__new__", {Name::url}, 1};

// The UnicodeEncodeError of a URL that is not valid UTF-8 carries the whole
// text, password included, which its repr shows. It is raised again over a
// copy in which every character but the lone surrogates that cannot be
// encoded reads "*": position, reason and message stay as they were.
Unexpected url_encode_error() {
  PyObject* raised = PyErr_GetRaisedException();
  auto original = PyRef::steal(raised);
  PyObject* text = PyUnicodeEncodeError_GetObject(raised);
  auto text_ref = PyRef::steal(text);
  PyObject* encoding = PyUnicodeEncodeError_GetEncoding(raised);
  auto encoding_ref = PyRef::steal(encoding);
  PyObject* reason = PyUnicodeEncodeError_GetReason(raised);
  auto reason_ref = PyRef::steal(reason);
  Py_ssize_t start = 0;
  Py_ssize_t end = 0;
  if (text == nullptr || encoding == nullptr || reason == nullptr ||
      PyUnicodeEncodeError_GetStart(raised, &start) < 0 ||
      PyUnicodeEncodeError_GetEnd(raised, &end) < 0 || !PyUnicode_Check(text)) {
    PyErr_Clear();
    return set_error(PyExc_UnicodeError, "url is not valid UTF-8");
  }
  std::u32string masked(static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)), U'*');
  for (std::size_t i = 0; i < masked.size(); ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text, static_cast<Py_ssize_t>(i));
    if (c >= 0xD800 && c <= 0xDFFF) masked[i] = c;
  }
  auto masked_text = PyRef::checked(PyUnicode_FromKindAndData(
      PyUnicode_4BYTE_KIND, masked.data(), static_cast<Py_ssize_t>(masked.size())));
  if (!masked_text) return Unexpected(masked_text.error());
  auto replacement = PyRef::checked(PyObject_CallFunction(
      PyExc_UnicodeEncodeError, "OOnnO", encoding, masked_text->get(), start, end, reason));
  if (!replacement) return Unexpected(replacement.error());
  PyErr_SetRaisedException(replacement->release());
  return error_already_set();
}

PyResult<std::string> url_of(PyObject* obj) {
  auto url = argument("url", to_string(obj));
  if (!url && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return url_encode_error();
  // The client would read the text only up to the NUL: the rest (a database
  // name, "?sslmode=require") would be dropped without a word.
  if (url && url->find('\0') != std::string::npos) {
    return set_error(PyExc_ValueError, messages::kUrlHoldsNul);
  }
  return url;
}

PyObject* postgres_backend_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(type);
    if (!state) return Unexpected(state.error());
    auto parsed = parse_tuple(**state, kNew, args, kwargs);
    if (!parsed) return Unexpected(parsed.error());
    auto url = url_of((*parsed)[0]);
    if (!url) return Unexpected(url.error());
    auto store = connect_store(*url);
    if (!store) return Unexpected(store.error());
    return new_object(type, Value{std::move(*url), std::move(*store)});
  });
}

PyObject* postgres_backend_repr(PyObject* /*self*/) {
  return guard([&]() -> PyResult<PyRef> { return py_str(messages::kPostgresBackendRepr); });
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyPostgresBackend(url)\n--\n\n"
                                  "Python-exposed `PostgreSQL` persistence backend.\n\n"
                                  "Connects to a `PostgreSQL` database and stores workflow "
                                  "snapshots durably.\n"
                                  "Runs migrations automatically on first connect.")},
    {Py_tp_new, reinterpret_cast<void*>(postgres_backend_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(postgres_backend_repr)},
    {0, nullptr},
};

}  // namespace

std::optional<PostgresBackendValue> postgres_backend_of(const ModuleState& state, PyObject* obj) {
  if (!PyObject_TypeCheck(obj, state.type(ClassId::PostgresBackend))) return std::nullopt;
  // The fields never change after construction and no operation borrows the
  // object exclusively, so they are read without the borrow flag.
  return as_object<Value>(obj)->value;
}

std::string without_password(std::string text, const std::string& url) {
  // A URL that fails the check never reached the client: the text is then
  // the refusal, which quotes nothing of the URL.
  auto secrets = postgres::check_url(url);
  return secrets ? postgres::scrub_secrets(std::move(text), *secrets) : text;
}

PyResult<std::shared_ptr<postgres::PostgresBackend>> connect_store(
    const std::string& url, const postgres::PoolOptions& options) {
  // Connecting runs no Python, and other Python threads (a worker's task
  // among them) go on while the server answers.
  auto connected = without_gil(
      [&] { return postgres::PostgresBackend::connect(url, options, core::Clock::system()); });
  if (!connected) {
    return set_error(PyExc_RuntimeError, without_password(connected.error().display(), url));
  }
  return std::move(*connected);
}

PyType_Spec postgres_backend_spec = {
    "builtins.PyPostgresBackend",
    static_cast<int>(sizeof(Object<Value>)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace velmor::py

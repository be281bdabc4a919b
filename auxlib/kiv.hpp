/*
** kiv.hpp - a header-only C++17 binding layer over the public API
** (kivapi.h, kivaux.h, kivlibs.h): states, values converted both ways with
** checks, references, table access, C++ functions and classes bound as Kiv
** functions and userdata, and calls into Kiv with typed results.
**
** The one rule that keeps it sound: a Kiv error is a longjmp, and it must
** never cross a frame that holds a C++ object with a destructor.
** - Every API call that may raise (it allocates, runs a metamethod or calls
**   Kiv code) runs inside a protected call, in a small function that uses
**   only the raw API and locals without destructors (detail::pcall). A
**   failure comes back as a status and becomes a kiv::error exception.
** - Every bound C++ function runs in a trampoline: its arguments are
**   converted, the function is called, its results are converted and every
**   exception is caught inside one inner scope; the trampoline raises the
**   Kiv error only after that scope has closed, so that nothing is left to
**   destroy. Conversions from Kiv to C++ never raise: they report a failure.
** - Pushers come in three kinds: those that cannot raise, raw ones that may
**   raise and so run only inside a protected call, and compound ones (C++
**   objects and callables) that construct in C++ scope and protect their
**   own allocations.
** References (kiv::object and its kin) belong to the main thread of their
** state and must be destroyed before the state is closed.
*/
#ifndef KIV_HPP
#define KIV_HPP

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace kiv {

/* A Kiv error seen from C++: the status (KIV_ERR_RUN, KIV_ERR_SYNTAX,
   KIV_ERR_MEM, ...), the message as what() and, for errors raised while
   running Kiv code, the traceback of where it was raised. */
class error : public std::runtime_error {
 public:
  error(int status, const std::string &message, std::string traceback = std::string())
      : std::runtime_error(message), status_(status), traceback_(std::move(traceback)) {}
  int status() const noexcept { return status_; }
  const std::string &traceback() const noexcept { return traceback_; }

 private:
  int status_;
  std::string traceback_;
};

/* A value that does not convert to the C++ type asked for. */
class conversion_error : public error {
 public:
  explicit conversion_error(const std::string &message) : error(KIV_ERR_RUN, message) {}
};

struct nil_t {};
inline constexpr nil_t nil{};

class view;
class object;
class table;
class function;
template <class K>
class field;
template <class T>
class class_;

namespace detail {

/* ------------------------------------------------ protected execution */

template <class Fn>
int protected_entry(kiv_State *L) {
  Fn *fn = static_cast<Fn *>(kiv_touserdata(L, -1));
  kiv_settop(L, -2);
  return (*fn)(L);
}

/* Runs fn(L) in a protected call whose stack holds the top nargs values
   (indices 1 to nargs); fn returns its number of results. fn may use only
   the raw API and locals without destructors, and must not throw: a Kiv
   error jumps out of it. Needs two free slots. Returns the status; on
   failure the error value replaces the arguments. */
template <class Fn>
int pcall(kiv_State *L, int nargs, int nresults, Fn &&fn) {
  using F = std::remove_reference_t<Fn>;
  kiv_pushcfunction(L, &protected_entry<F>);
  kiv_insert(L, -(nargs + 1));
  kiv_pushlightuserdata(L, const_cast<void *>(static_cast<const void *>(&fn)));
  return kiv_pcall(L, nargs + 1, nresults, 0);
}

inline void ensure(kiv_State *L, int n) {
  if (!kiv_checkstack(L, n)) throw error(KIV_ERR_RUN, "stack overflow");
}

/* Puts the stack top back where it was, also when an exception leaves. */
class stack_guard {
 public:
  explicit stack_guard(kiv_State *L) noexcept : L_(L), top_(kiv_gettop(L)) {}
  stack_guard(kiv_State *L, int top) noexcept : L_(L), top_(top) {}
  ~stack_guard() { kiv_settop(L_, top_); }
  stack_guard(const stack_guard &) = delete;
  stack_guard &operator=(const stack_guard &) = delete;

 private:
  kiv_State *L_;
  int top_;
};

inline void format_number(char *buf, std::size_t n, kiv_Number d) {
  std::snprintf(buf, n, "%.14g", static_cast<double>(d));
}

/* The text of an error value, read without allocating in the state. */
inline std::string value_text(kiv_State *L, int idx) {
  switch (kiv_type(L, idx)) {
    case KIV_TYPE_STRING: {
      std::size_t n = 0;
      const char *s = kiv_tolstring(L, idx, &n);
      return std::string(s, n);
    }
    case KIV_TYPE_NUMBER: {
      char buf[40];
      format_number(buf, sizeof buf, kiv_tonumber(L, idx));
      return buf;
    }
    default:
      return std::string("(error object is a ") + kiv_typename(L, kiv_type(L, idx)) + " value)";
  }
}

inline const char traceback_key = 0;
inline const char callable_mt_key = 0;
inline const char class_key = 0;
inline const char name_key = 0;
inline const char methods_key = 0;
inline const char getters_key = 0;
inline const char setters_key = 0;
inline const char index_fallback_key = 0;
inline const char newindex_fallback_key = 0;

/* The message handler of calls made from C++, a light C function (pushing
   it costs nothing). It leaves the error value alone and keeps the
   traceback in the registry, where the caller reads it after the call. It
   builds the traceback in a protected call of its own, so that failing to
   build it cannot hide the error; the slot is set to false first, so that
   a traceback is never one of an earlier error (once the key exists,
   storing false into it allocates nothing). */
inline int traceback_part(kiv_State *L) {
  kiv_pushboolean(L, 0);
  kiv_rawsetp(L, KIV_REGISTRY_INDEX, &traceback_key);
  kivL_traceback(L, L, nullptr, 2); /* level 2: the function that raised */
  kiv_rawsetp(L, KIV_REGISTRY_INDEX, &traceback_key);
  return 0;
}

inline int message_handler(kiv_State *L) {
  kiv_settop(L, 1);
  kiv_pushcfunction(L, &traceback_part);
  kiv_pcall(L, 0, 0, 0);
  kiv_settop(L, 1);
  return 1;
}

/* Pops the error value and throws it as a kiv::error. */
[[noreturn]] inline void throw_top(kiv_State *L, int status) {
  std::string msg = value_text(L, -1);
  kiv_settop(L, -2);
  throw error(status, msg);
}

/* After a failed call made with message_handler below the function: pops
   the error value and the handler and throws, with the traceback. */
[[noreturn]] inline void throw_call_error(kiv_State *L, int status) {
  std::string msg = value_text(L, -1);
  std::string tb;
  if (status == KIV_ERR_RUN) {
    kiv_rawgetp(L, KIV_REGISTRY_INDEX, &traceback_key);
    if (kiv_type(L, -1) == KIV_TYPE_STRING) {
      tb = value_text(L, -1);
      kiv_pushboolean(L, 0); /* let the text go */
      kiv_rawsetp(L, KIV_REGISTRY_INDEX, &traceback_key);
    }
    kiv_settop(L, -2);
  }
  kiv_settop(L, -3);
  throw error(status, msg, std::move(tb));
}

/* The thread running the innermost bound function of this host thread.
   Calls through references run on it, so that a callback called from C++
   inside a coroutine runs in that coroutine, as a call from Kiv would. */
inline thread_local kiv_State *current_thread = nullptr;

/* The thread on which to work with a reference of the state of M. */
inline kiv_State *running(kiv_State *M) {
  kiv_State *c = current_thread;
  /* kiv_version(L) is the address of a field of the state: equal for the
     threads of one state only */
  return (c != nullptr && c != M && kiv_version(c) == kiv_version(M)) ? c : M;
}

class current_guard {
 public:
  explicit current_guard(kiv_State *L) noexcept : previous_(current_thread) { current_thread = L; }
  ~current_guard() { current_thread = previous_; }
  current_guard(const current_guard &) = delete;
  current_guard &operator=(const current_guard &) = delete;

 private:
  kiv_State *previous_;
};

inline kiv_State *main_thread(kiv_State *L) {
  kiv_rawgeti(L, KIV_REGISTRY_INDEX, KIV_RIDX_MAINTHREAD);
  kiv_State *m = kiv_tothread(L, -1);
  kiv_settop(L, -2);
  return m;
}

/* Pops the top value into a registry reference. */
inline int make_ref(kiv_State *L) {
  if (kiv_type(L, -1) == KIV_TYPE_NIL) {
    kiv_settop(L, -2);
    return KIV_NIL_REF;
  }
  int ref = KIV_NOREF;
  int st = pcall(L, 1, 0, [&ref](kiv_State *S) {
    ref = kivL_ref(S, KIV_REGISTRY_INDEX);
    return 0;
  });
  if (st != KIV_OK) throw_top(L, st);
  return ref;
}

inline void release_ref(kiv_State *M, int ref) noexcept {
  if (M == nullptr || ref < 0 || !kiv_checkstack(M, 2)) return;
  int top = kiv_gettop(M);
  /* a failure (no memory for the free list) only keeps the slot */
  pcall(M, 0, 0, [ref](kiv_State *S) {
    kivL_unref(S, KIV_REGISTRY_INDEX, ref);
    return 0;
  });
  kiv_settop(M, top);
}

/* ------------------------------------------------- conversion failures */

/* Why a value did not convert. Trivially destructible: it outlives the
   trampoline's inner scope and is read while the error is raised. */
struct failure {
  const char *expected = nullptr; /* "%s expected, got %s" */
  const char *got = nullptr;
  const char *what = nullptr; /* a message of its own instead */
  bool in_key = false;
  std::size_t pathlen = 0;
  char path[64];

  void type(const char *exp, kiv_State *L, int idx) {
    expected = exp;
    got = kiv_typename(L, kiv_type(L, idx));
    what = nullptr;
  }
  void message(const char *m) { what = m; }
  /* Prepends an element step ("[3]", ["name"]) to the path. */
  void element(kiv_State *L, int keyidx) {
    char step[40];
    switch (kiv_type(L, keyidx)) {
      case KIV_TYPE_NUMBER: {
        char num[32];
        format_number(num, sizeof num, kiv_tonumber(L, keyidx));
        std::snprintf(step, sizeof step, "[%s]", num);
        break;
      }
      case KIV_TYPE_STRING:
        std::snprintf(step, sizeof step, "[\"%s\"]", kiv_tostring(L, keyidx));
        break;
      default:
        std::snprintf(step, sizeof step, "[?]");
        break;
    }
    std::size_t n = std::strlen(step);
    if (n + pathlen + 1 > sizeof path) return;
    std::memmove(path + n, path, pathlen);
    std::memcpy(path, step, n);
    pathlen += n;
    path[pathlen] = '\0';
  }
  void describe(char *out, std::size_t n) const {
    const char *where = in_key ? " in table key" : pathlen ? " in element " : "";
    const char *p = pathlen && !in_key ? path : "";
    if (what)
      std::snprintf(out, n, "%s%s%s", what, where, p);
    else
      std::snprintf(out, n, "%s expected, got %s%s%s", expected, got, where, p);
  }
  std::string text() const {
    char buf[256];
    describe(buf, sizeof buf);
    return buf;
  }
};

/* ------------------------------------------------ userdata of C++ objects */

struct object_header {
  const void *type;        /* class tag */
  void *object;            /* the C++ object; NULL once destroyed */
  void (*destroy)(void *); /* NULL for a reference; run once by __gc */
};

template <class T>
struct class_tag {
  static inline const char id = 0;
  static inline const char *name = nullptr;
};

template <class T>
constexpr std::size_t object_offset() {
  std::size_t a = alignof(T);
  return (sizeof(object_header) + a - 1) / a * a;
}

template <class T>
void destroy_object(void *p) {
  static_cast<T *>(p)->~T();
}

template <class T>
const char *class_name() {
  return class_tag<T>::name ? class_tag<T>::name : "userdata";
}

inline int object_gc(kiv_State *L) {
  auto *h = static_cast<object_header *>(kiv_touserdata(L, 1));
  if (h != nullptr && h->destroy != nullptr) {
    void (*d)(void *) = h->destroy;
    void *o = h->object;
    h->destroy = nullptr;
    h->object = nullptr;
    d(o);
  }
  return 0;
}

/* Raw: pushes a userdata block for a T (or a reference to one when
   'inline_object' is false) with the class's metatable. */
template <class T>
object_header *alloc_object_block(kiv_State *L, bool inline_object) {
  static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned classes are not supported");
  std::size_t size = inline_object ? object_offset<T>() + sizeof(T) : sizeof(object_header);
  auto *h = static_cast<object_header *>(kiv_newuserdata(L, size));
  h->type = &class_tag<T>::id;
  h->object = nullptr;
  h->destroy = nullptr;
  kiv_rawgetp(L, KIV_REGISTRY_INDEX, &class_tag<T>::id);
  if (kiv_type(L, -1) != KIV_TYPE_TABLE)
    kivL_error(L, "C++ class %s is not bound", class_name<T>());
  kiv_setmetatable(L, -2);
  return h;
}

/* The T of a userdata, or NULL with the failure filled. Raises nothing. */
template <class T>
T *to_object(kiv_State *L, int idx, failure &f) {
  object_header *h = nullptr;
  if (kiv_type(L, idx) == KIV_TYPE_USERDATA && kiv_checkstack(L, 2) && kiv_getmetatable(L, idx)) {
    kiv_rawgetp(L, -1, &class_key);
    const void *tag = kiv_touserdata(L, -1);
    kiv_settop(L, -3);
    if (tag == &class_tag<T>::id) h = static_cast<object_header *>(kiv_touserdata(L, idx));
  }
  if (h == nullptr) {
    f.type(class_name<T>(), L, idx);
    return nullptr;
  }
  if (h->object == nullptr) {
    f.expected = class_name<T>();
    f.got = "destroyed object";
    f.what = nullptr;
    return nullptr;
  }
  return static_cast<T *>(h->object);
}

/* C++ scope: a new userdata holding T(args...), pushed. */
template <class T, class... A>
T *new_object(kiv_State *L, A &&...args) {
  ensure(L, 4);
  object_header *h = nullptr;
  int st = pcall(L, 0, 1, [&h](kiv_State *S) {
    h = alloc_object_block<T>(S, true);
    return 1;
  });
  if (st != KIV_OK) throw_top(L, st);
  /* a throwing constructor leaves an inert block for the collector */
  T *obj = ::new (static_cast<void *>(reinterpret_cast<char *>(h) + object_offset<T>()))
      T(std::forward<A>(args)...);
  h->object = obj;
  h->destroy = &destroy_object<T>;
  return obj;
}

/* ------------------------------------------------------------- traits */

template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};

template <class T>
struct is_std_function : std::false_type {};
template <class R, class... A>
struct is_std_function<std::function<R(A...)>> : std::true_type {};

template <class T, class = void>
struct has_call_operator : std::false_type {};
template <class T>
struct has_call_operator<T, std::void_t<decltype(&T::operator())>> : std::true_type {};

template <class T>
constexpr bool is_callable_v = (std::is_pointer_v<T> &&
                                std::is_function_v<std::remove_pointer_t<T>>) ||
                               std::is_member_function_pointer_v<T> ||
                               (std::is_class_v<T> && has_call_operator<T>::value &&
                                !std::is_base_of_v<object, T>);

template <class R, class... A>
struct signature {
  using result = R;
  using args = std::tuple<A...>;
};

template <class F, class = void>
struct callable_traits;

/* The call operator of a lambda or functor, without its class. */
template <class M>
struct call_operator_traits;
template <class C, class R, class... A>
struct call_operator_traits<R (C::*)(A...)> : signature<R, A...> {};
template <class C, class R, class... A>
struct call_operator_traits<R (C::*)(A...) const> : signature<R, A...> {};
template <class C, class R, class... A>
struct call_operator_traits<R (C::*)(A...) noexcept> : signature<R, A...> {};
template <class C, class R, class... A>
struct call_operator_traits<R (C::*)(A...) const noexcept> : signature<R, A...> {};

template <class R, class... A>
struct callable_traits<R (*)(A...)> : signature<R, A...> {};
template <class R, class... A>
struct callable_traits<R (*)(A...) noexcept> : signature<R, A...> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> : signature<R, C &, A...> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> : signature<R, const C &, A...> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) noexcept> : signature<R, C &, A...> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const noexcept> : signature<R, const C &, A...> {};
template <class F>
struct callable_traits<F, std::enable_if_t<std::is_class_v<F>>>
    : call_operator_traits<decltype(&F::operator())> {};

}  // namespace detail

/* ------------------------------------------------------------ conversions

   convert<T> says how a T crosses the boundary:
     push_kind  0: push(L, v) never raises; 1: push(L, v) uses only the raw
                API and may raise, so it runs inside a protected call;
                2: push(L, v) runs in C++ scope and protects itself.
     results    how many stack values a T stands for (tuples: several).
     get(L, idx, std::optional<T> &out, failure &f)
                reads without raising a Kiv error; false with f filled when
                the value does not convert.
   A class type without a conversion of its own is a bound class. */

template <class T, class = void>
struct convert {
  static constexpr int push_kind = 2;
  static constexpr int results = 1;
  static constexpr bool bound_class = true;
  template <class U>
  static void push(kiv_State *L, U &&v) {
    detail::new_object<T>(L, std::forward<U>(v));
  }
  static bool get(kiv_State *L, int idx, std::optional<T> &out, detail::failure &f) {
    T *p = detail::to_object<T>(L, idx, f);
    if (p == nullptr) return false;
    out.emplace(*p);
    return true;
  }
};

namespace detail {
template <class T, class = void>
struct is_bound_class : std::false_type {};
template <class T>
struct is_bound_class<T, std::enable_if_t<convert<T>::bound_class>>
    : std::bool_constant<std::is_class_v<T>> {};
template <class T>
constexpr bool is_bound_class_v = is_bound_class<std::remove_cv_t<T>>::value;
}  // namespace detail

template <>
struct convert<bool> {
  static constexpr int push_kind = 0;
  static constexpr int results = 1;
  static void push(kiv_State *L, bool b) { kiv_pushboolean(L, b ? 1 : 0); }
  static bool get(kiv_State *L, int idx, std::optional<bool> &out, detail::failure &f) {
    if (kiv_type(L, idx) != KIV_TYPE_BOOLEAN) {
      f.type("boolean", L, idx);
      return false;
    }
    out = kiv_toboolean(L, idx) != 0;
    return true;
  }
};

namespace detail {
/* A number, or a string that converts to one (as kivL_checknumber takes). */
inline bool read_number(kiv_State *L, int idx, kiv_Number &d, failure &f) {
  int isnum = 0;
  d = kiv_tonumberx(L, idx, &isnum);
  if (!isnum) f.type("number", L, idx);
  return isnum != 0;
}

template <class T>
struct number_push {
  static constexpr int push_kind = 0;
  static constexpr int results = 1;
  static void push(kiv_State *L, T v) { kiv_pushnumber(L, static_cast<kiv_Number>(v)); }
};
}  // namespace detail

/* Integers: a number with a fraction, or outside the type's range, is a
   failure, never a truncation. */
template <class T>
struct convert<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    : detail::number_push<T> {
  static bool get(kiv_State *L, int idx, std::optional<T> &out, detail::failure &f) {
    kiv_Number d;
    if (!detail::read_number(L, idx, d, f)) return false;
    if (std::isnan(d) || (std::isfinite(d) && std::floor(d) != d)) {
      f.message("number has no integer value");
      return false;
    }
    /* the bounds are powers of two, exact as doubles */
    const kiv_Number hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const kiv_Number lo = std::is_signed_v<T> ? -hi : 0.0;
    if (!(d >= lo && d < hi)) {
      f.message("number out of range");
      return false;
    }
    out = static_cast<T>(d);
    return true;
  }
};

template <class T>
struct convert<T, std::enable_if_t<std::is_floating_point_v<T>>> : detail::number_push<T> {
  static bool get(kiv_State *L, int idx, std::optional<T> &out, detail::failure &f) {
    kiv_Number d;
    if (!detail::read_number(L, idx, d, f)) return false;
    if constexpr (sizeof(T) < sizeof(kiv_Number)) {
      if (std::isfinite(d) &&
          std::fabs(d) > static_cast<kiv_Number>(std::numeric_limits<T>::max())) {
        f.message("number out of range");
        return false;
      }
    }
    out = static_cast<T>(d);
    return true;
  }
};

template <class T>
struct convert<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static constexpr int push_kind = 0;
  static constexpr int results = 1;
  static void push(kiv_State *L, T v) { convert<U>::push(L, static_cast<U>(v)); }
  static bool get(kiv_State *L, int idx, std::optional<T> &out, detail::failure &f) {
    std::optional<U> u;
    if (!convert<U>::get(L, idx, u, f)) return false;
    out = static_cast<T>(*u);
    return true;
  }
};

/* Strings, and numbers in their text form (as kivL_checklstring takes
   them), formatted here so that the value on the stack stays a number. */
template <>
struct convert<std::string> {
  static constexpr int push_kind = 1;
  static constexpr int results = 1;
  static void push(kiv_State *L, const std::string &s) { kiv_pushlstring(L, s.data(), s.size()); }
  static bool get(kiv_State *L, int idx, std::optional<std::string> &out, detail::failure &f) {
    int t = kiv_type(L, idx);
    if (t == KIV_TYPE_STRING) {
      std::size_t n = 0;
      const char *s = kiv_tolstring(L, idx, &n);
      out.emplace(s, n);
      return true;
    }
    if (t == KIV_TYPE_NUMBER) {
      char buf[40];
      detail::format_number(buf, sizeof buf, kiv_tonumber(L, idx));
      out.emplace(buf);
      return true;
    }
    f.type("string", L, idx);
    return false;
  }
};

/* Views and C strings point into the Kiv string: they are read only as
   parameters of bound functions, where the argument outlives the call. */
template <>
struct convert<std::string_view> {
  static constexpr int push_kind = 1;
  static constexpr int results = 1;
  static constexpr bool param_only = true;
  static void push(kiv_State *L, std::string_view s) { kiv_pushlstring(L, s.data(), s.size()); }
};

template <>
struct convert<const char *> {
  static constexpr int push_kind = 1;
  static constexpr int results = 1;
  static constexpr bool param_only = true;
  static void push(kiv_State *L, const char *s) { kiv_pushstring(L, s); }
};
template <>
struct convert<char *> : convert<const char *> {};

template <>
struct convert<nil_t> {
  static constexpr int push_kind = 0;
  static constexpr int results = 1;
  static void push(kiv_State *L, nil_t) { kiv_pushnil(L); }
  static bool get(kiv_State *L, int idx, std::optional<nil_t> &out, detail::failure &f) {
    if (kiv_type(L, idx) > KIV_TYPE_NIL) {
      f.type("nil", L, idx);
      return false;
    }
    out.emplace();
    return true;
  }
};

template <>
struct convert<std::nullptr_t> {
  static constexpr int push_kind = 0;
  static constexpr int results = 1;
  static void push(kiv_State *L, std::nullptr_t) { kiv_pushnil(L); }
};

template <>
struct convert<void *> {
  static constexpr int push_kind = 0;
  static constexpr int results = 1;
  static void push(kiv_State *L, void *p) { kiv_pushlightuserdata(L, p); }
  static bool get(kiv_State *L, int idx, std::optional<void *> &out, detail::failure &f) {
    if (kiv_type(L, idx) != KIV_TYPE_LIGHTUSERDATA) {
      f.type("light userdata", L, idx);
      return false;
    }
    out = kiv_touserdata(L, idx);
    return true;
  }
};

/* nil and absent read as an empty optional. */
template <class T>
struct convert<std::optional<T>> {
  static constexpr int push_kind = convert<T>::push_kind;
  static constexpr int results = 1;
  static void push(kiv_State *L, const std::optional<T> &v) {
    if (v)
      convert<T>::push(L, *v);
    else
      kiv_pushnil(L);
  }
  static bool get(kiv_State *L, int idx, std::optional<std::optional<T>> &out, detail::failure &f) {
    if (kiv_type(L, idx) <= KIV_TYPE_NIL) {
      out.emplace();
      return true;
    }
    std::optional<T> v;
    if (!convert<T>::get(L, idx, v, f)) return false;
    out.emplace(std::move(v));
    return true;
  }
};

namespace detail {
template <class T>
constexpr void require_raw_element() {
  static_assert(convert<T>::push_kind <= 1 && convert<T>::results == 1,
                "container elements must be plain values (numbers, strings, containers, ...)");
}
}  // namespace detail

/* Sequences: tables 1..n, read raw (no __index). */
template <class T, class A>
struct convert<std::vector<T, A>> {
  static constexpr int push_kind = 1;
  static constexpr int results = 1;
  static void push(kiv_State *L, const std::vector<T, A> &v) {
    detail::require_raw_element<T>();
    kivL_checkstack(L, 2, "nested too deeply");
    kiv_createtable(L, static_cast<int>(v.size()), 0);
    for (std::size_t i = 0; i < v.size(); i++) {
      convert<T>::push(L, v[i]);
      kiv_rawseti(L, -2, static_cast<int>(i + 1));
    }
  }
  static bool get(kiv_State *L, int idx, std::optional<std::vector<T, A>> &out,
                  detail::failure &f) {
    if (kiv_type(L, idx) != KIV_TYPE_TABLE) {
      f.type("table", L, idx);
      return false;
    }
    if (!kiv_checkstack(L, 2)) {
      f.message("table nested too deeply");
      return false;
    }
    idx = kiv_absindex(L, idx);
    std::size_t n = kiv_rawlen(L, idx);
    std::vector<T, A> v;
    v.reserve(n);
    for (std::size_t i = 1; i <= n; i++) {
      kiv_rawgeti(L, idx, static_cast<int>(i));
      std::optional<T> e;
      bool ok = convert<T>::get(L, -1, e, f);
      kiv_settop(L, -2);
      if (!ok) {
        kiv_pushnumber(L, static_cast<kiv_Number>(i));
        f.element(L, -1);
        kiv_settop(L, -2);
        return false;
      }
      v.push_back(std::move(*e));
    }
    out.emplace(std::move(v));
    return true;
  }
};

namespace detail {
/* Maps: every key-value pair of the table, read raw. */
template <class M, class K, class V>
struct map_convert {
  static constexpr int push_kind = 1;
  static constexpr int results = 1;
  static void push(kiv_State *L, const M &m) {
    require_raw_element<K>();
    require_raw_element<V>();
    kivL_checkstack(L, 3, "nested too deeply");
    kiv_createtable(L, 0, static_cast<int>(m.size()));
    for (const auto &kv : m) {
      convert<K>::push(L, kv.first);
      convert<V>::push(L, kv.second);
      kiv_rawset(L, -3);
    }
  }
  static bool get(kiv_State *L, int idx, std::optional<M> &out, failure &f) {
    if (kiv_type(L, idx) != KIV_TYPE_TABLE) {
      f.type("table", L, idx);
      return false;
    }
    if (!kiv_checkstack(L, 3)) {
      f.message("table nested too deeply");
      return false;
    }
    idx = kiv_absindex(L, idx);
    M m;
    kiv_pushnil(L);
    while (kiv_next(L, idx)) {
      std::optional<K> k;
      if (!convert<K>::get(L, -2, k, f)) {
        f.in_key = true;
        kiv_settop(L, -3);
        return false;
      }
      std::optional<V> v;
      if (!convert<V>::get(L, -1, v, f)) {
        f.element(L, -2);
        kiv_settop(L, -3);
        return false;
      }
      kiv_settop(L, -2);
      m.insert_or_assign(std::move(*k), std::move(*v));
    }
    out.emplace(std::move(m));
    return true;
  }
};
}  // namespace detail

template <class K, class V, class C, class A>
struct convert<std::map<K, V, C, A>> : detail::map_convert<std::map<K, V, C, A>, K, V> {};
template <class K, class V, class H, class E, class A>
struct convert<std::unordered_map<K, V, H, E, A>>
    : detail::map_convert<std::unordered_map<K, V, H, E, A>, K, V> {};

/* Several values: the results of a call, or the results of a function. */
template <class... T>
struct convert<std::tuple<T...>> {
  static constexpr int push_kind = 2;
  static constexpr int results = sizeof...(T);
};

/* A pointer to a bound object pushes a reference to it: Kiv does not own
   it, and the host keeps it alive while Kiv can reach it. nil reads as a
   null pointer. */
template <class T>
struct convert<T *, std::enable_if_t<detail::is_bound_class_v<T>>> {
  using C = std::remove_cv_t<T>;
  static constexpr int push_kind = 1;
  static constexpr int results = 1;
  static void push(kiv_State *L, T *p) {
    if (p == nullptr) {
      kiv_pushnil(L);
      return;
    }
    detail::object_header *h = detail::alloc_object_block<C>(L, false);
    h->object = const_cast<C *>(p);
  }
  static bool get(kiv_State *L, int idx, std::optional<T *> &out, detail::failure &f) {
    if (kiv_type(L, idx) <= KIV_TYPE_NIL) {
      out = nullptr;
      return true;
    }
    C *p = detail::to_object<C>(L, idx, f);
    if (p == nullptr) return false;
    out = p;
    return true;
  }
};

namespace detail {

template <class V>
void push_safe(kiv_State *L, V &&v);

template <class T>
constexpr int results_of() {
  if constexpr (std::is_void_v<T>)
    return 0;
  else
    return convert<std::decay_t<T>>::results;
}

template <class T>
constexpr bool pushes_freely() {
  using D = std::decay_t<T>;
  if constexpr (is_tuple<D>::value)
    return false;
  else
    return convert<D>::push_kind == 0;
}

/* ------------------------------------------------------ bound callables */

/* How a trampoline names itself in errors. PROPERTY and FALLBACK functions
   are called from the class's __index and __newindex, one level below the
   Kiv code, and carry their name as second upvalue. */
enum { MODE_PLAIN = 0, MODE_PROPERTY = 1, MODE_CALL_META = 2, MODE_FALLBACK = 3 };

struct callable_header {
  void (*destroy)(void *);
};

template <class F>
constexpr std::size_t callable_offset() {
  std::size_t a = alignof(F);
  return (sizeof(callable_header) + a - 1) / a * a;
}

template <class F>
F *callable_of(void *block) {
  return reinterpret_cast<F *>(static_cast<char *>(block) + callable_offset<F>());
}

inline int callable_gc(kiv_State *L) {
  auto *h = static_cast<callable_header *>(kiv_touserdata(L, 1));
  if (h != nullptr && h->destroy != nullptr) {
    void (*d)(void *) = h->destroy;
    h->destroy = nullptr;
    d(h);
  }
  return 0;
}

template <class F>
void destroy_callable(void *block) {
  callable_of<F>(block)->~F();
}

/* An error waiting to be raised once the trampoline's scope has closed. */
struct pending {
  enum { ARG, RAISE, RAISE_WHERE };
  /* what call() returns besides a count of results */
  static constexpr int FAILED = -1, STAGED = -2;
  int kind;
  int narg;
  failure f;
  /* A short string result is copied here and pushed once the scope has
     closed, where an allocation failure may raise freely: no protected
     call for the common case. */
  std::size_t staged;
  char stage[256];

  /* In a catch handler: the arguments are no longer needed, so the stack
     is cleared and the message pushed (protected; if even that fails, the
     memory error takes its place). */
  void raise(kiv_State *L, const char *msg, bool where) {
    kind = where ? RAISE_WHERE : RAISE;
    kiv_settop(L, 0);
    int st = pcall(L, 0, 1, [msg](kiv_State *S) {
      kiv_pushstring(S, msg);
      return 1;
    });
    if (st != KIV_OK) kind = RAISE;
  }
};

/* The argument slots of a bound function, one per parameter. */
template <class P, class = void>
struct slot {
  using V = std::remove_cv_t<std::remove_reference_t<P>>;
  static_assert(!detail::is_tuple<V>::value, "a tuple cannot be a parameter");
  static constexpr bool consumes = true;
  std::optional<V> v;
  bool read(kiv_State *L, int idx, failure &f) { return convert<V>::get(L, idx, v, f); }
  decltype(auto) get() {
    if constexpr (std::is_lvalue_reference_v<P>)
      return static_cast<P>(*v);
    else
      return std::move(*v);
  }
};

/* Bound objects by reference or pointer: the object itself. */
template <class P>
struct slot<P, std::enable_if_t<std::is_lvalue_reference_v<P> &&
                                is_bound_class_v<std::remove_reference_t<P>>>> {
  using C = std::remove_cv_t<std::remove_reference_t<P>>;
  static constexpr bool consumes = true;
  C *p = nullptr;
  bool read(kiv_State *L, int idx, failure &f) { return (p = to_object<C>(L, idx, f)) != nullptr; }
  P get() { return *p; }
};

template <class S>
struct text_slot {
  static constexpr bool consumes = true;
  const char *s = nullptr;
  std::size_t n = 0;
  char buf[40];
  bool read(kiv_State *L, int idx, failure &f) {
    int t = kiv_type(L, idx);
    if (t == KIV_TYPE_STRING) {
      s = kiv_tolstring(L, idx, &n);
      return true;
    }
    if (t == KIV_TYPE_NUMBER) {
      format_number(buf, sizeof buf, kiv_tonumber(L, idx));
      s = buf;
      n = std::strlen(buf);
      return true;
    }
    f.type("string", L, idx);
    return false;
  }
};

template <>
struct slot<const char *> : text_slot<const char *> {
  const char *get() { return s; }
};
template <>
struct slot<std::string_view> : text_slot<std::string_view> {
  std::string_view get() { return std::string_view(s, n); }
};
template <>
struct slot<const std::string_view &> : slot<std::string_view> {};

template <>
struct slot<kiv_State *> {
  static constexpr bool consumes = false;
  kiv_State *L = nullptr;
  bool read(kiv_State *S, int, failure &) {
    L = S;
    return true;
  }
  kiv_State *get() { return L; }
};

template <class P>
bool read_slot(P &s, kiv_State *L, int &idx, int offset, pending &err) {
  if constexpr (P::consumes) {
    if (!s.read(L, idx, err.f)) {
      err.kind = pending::ARG;
      err.narg = idx - offset;
      return false;
    }
    idx++;
    return true;
  } else {
    return s.read(L, idx, err.f);
  }
}

/* The value pushed as a constructor's result is already on the stack. */
struct on_stack {};

template <class F, class Sig = typename callable_traits<F>::args>
struct binder;

template <class F, class... Args>
struct binder<F, std::tuple<Args...>> {
  using R = typename callable_traits<F>::result;

  template <int Mode, std::size_t... I>
  static int run(kiv_State *L, F &f, pending &err, std::index_sequence<I...>) {
    std::tuple<slot<Args>...> slots;
    constexpr int offset = Mode == MODE_CALL_META ? 1 : 0;
    int idx = 1 + offset;
    bool ok = true;
    ((ok = ok && read_slot(std::get<I>(slots), L, idx, offset, err)), ...);
    (void)idx;
    if (!ok) return -1;
    if constexpr (std::is_void_v<R>) {
      std::invoke(f, std::get<I>(slots).get()...);
      return 0;
    } else if constexpr (std::is_same_v<R, on_stack>) {
      std::invoke(f, std::get<I>(slots).get()...);
      return 1;
    } else if constexpr (std::is_lvalue_reference_v<R> &&
                         is_bound_class_v<std::remove_reference_t<R>>) {
      /* a reference to an object: the argument itself when it is one
         (a method returning *this), else a reference userdata */
      using C = std::remove_cv_t<std::remove_reference_t<R>>;
      auto *p = &std::invoke(f, std::get<I>(slots).get()...);
      ensure(L, 4);
      for (int i = 1; i <= kiv_gettop(L); i++) {
        failure none;
        if (kiv_type(L, i) == KIV_TYPE_USERDATA && to_object<C>(L, i, none) == p) {
          kiv_pushvalue(L, i);
          return 1;
        }
      }
      push_safe(L, p);
      return 1;
    } else {
      decltype(auto) r = std::invoke(f, std::get<I>(slots).get()...);
      using D = std::decay_t<R>;
      if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        if (r.size() <= sizeof err.stage) {
          std::memcpy(err.stage, r.data(), r.size());
          err.staged = r.size();
          return pending::STAGED;
        }
      }
      /* a C function has KIV_MINSTACK free slots above its arguments */
      if constexpr (!pushes_freely<R>() || convert<D>::results > 8)
        ensure(L, convert<D>::results + 2);
      push_safe(L, r);
      return convert<std::decay_t<R>>::results;
    }
  }

  /* Everything with a destructor lives and dies in here. */
  template <int Mode>
  static int call(kiv_State *L, F &f, pending &err) noexcept {
    current_guard on_this_thread(L);
    try {
      return run<Mode>(L, f, err, std::index_sequence_for<Args...>{});
    } catch (const conversion_error &e) {
      err.raise(L, e.what(), true);
    } catch (const error &e) {
      err.raise(L, e.what(), false); /* already placed where it was raised */
    } catch (const std::bad_alloc &) {
      err.raise(L, "not enough memory", false);
    } catch (const std::exception &e) {
      err.raise(L, e.what(), true);
    } catch (...) {
      err.raise(L, "unknown C++ exception", true);
    }
    return pending::FAILED;
  }
};

template <int Mode>
int raise(kiv_State *L, pending &e) {
  if (e.kind == pending::ARG) {
    char msg[256];
    e.f.describe(msg, sizeof msg);
    if (Mode == MODE_FALLBACK) {
      kivL_where(L, 2);
      kiv_pushfstring(L, "bad argument #%d to '%s' (%s)", e.narg,
                      kiv_tostring(L, kiv_upvalueindex(2)), msg);
      kiv_concat(L, 2);
      return kiv_error(L);
    }
    if (Mode == MODE_PROPERTY) {
      kivL_where(L, 2);
      kiv_pushfstring(
          L, e.narg == 1 ? "bad object for property '%s' (%s)" : "bad value for property '%s' (%s)",
          kiv_tostring(L, kiv_upvalueindex(2)), msg);
      kiv_concat(L, 2);
      return kiv_error(L);
    }
    return kivL_argerror(L, e.narg, msg);
  }
  if (e.kind == pending::RAISE_WHERE) {
    kivL_where(L, Mode == MODE_PROPERTY || Mode == MODE_FALLBACK ? 2 : 1);
    kiv_insert(L, -2);
    kiv_concat(L, 2);
  }
  return kiv_error(L);
}

/* A callable without state (a lambda without captures) needs no userdata:
   one copy per type serves every function made from it, which is then a
   light C function, as cheap to call as a hand-written one. */
template <class F>
constexpr bool is_stateless_v =
    std::is_class_v<F> &&std::is_empty_v<F> &&std::is_trivially_copyable_v<F>;

template <class F>
F &stateless_instance(const F *first = nullptr) {
  static F copy(*first); /* made by the first push, before any call */
  return copy;
}

template <class F, int Mode>
F &callable(kiv_State *L) {
  if constexpr (is_stateless_v<F> && Mode != MODE_PROPERTY && Mode != MODE_FALLBACK)
    return stateless_instance<F>();
  else
    return *callable_of<F>(kiv_touserdata(L, kiv_upvalueindex(1)));
}

/* The kiv_CFunction of every bound callable. */
template <class F, int Mode>
int trampoline(kiv_State *L) {
  pending err;
  int n;
  {
    F &f = callable<F, Mode>(L);
    n = binder<F>::template call<Mode>(L, f, err);
  }
  /* the scope is closed: only trivially destructible locals remain */
  if (n == pending::STAGED) {
    kiv_pushlstring(L, err.stage, err.staged);
    return 1;
  }
  if (n < 0) return raise<Mode>(L, err);
  return n;
}
static_assert(std::is_trivially_destructible_v<pending>, "pending must not need a destructor");

/* C++ scope: pushes f as a Kiv function (a C closure over a userdata that
   holds f), with an optional name as second upvalue. */
template <int Mode = MODE_PLAIN, class F>
void push_function(kiv_State *L, F &&fn, const char *name = nullptr) {
  using Fn = std::decay_t<F>;
  ensure(L, 5);
  if constexpr (is_stateless_v<Fn> && Mode != MODE_PROPERTY && Mode != MODE_FALLBACK) {
    const Fn &first = fn;
    stateless_instance<Fn>(&first);
    kiv_pushcclosure(L, &trampoline<Fn, Mode>, 0);
    return;
  }
  void *block = nullptr;
  int st = pcall(L, 0, 1, [&block](kiv_State *S) {
    block = kiv_newuserdata(S, callable_offset<Fn>() + sizeof(Fn));
    static_cast<callable_header *>(block)->destroy = nullptr;
    if (!std::is_trivially_destructible_v<Fn>) {
      kiv_rawgetp(S, KIV_REGISTRY_INDEX, &callable_mt_key);
      if (kiv_type(S, -1) != KIV_TYPE_TABLE) {
        kiv_settop(S, -2);
        kiv_createtable(S, 0, 1);
        kiv_pushcfunction(S, &callable_gc);
        kiv_setfield(S, -2, "__gc");
        kiv_pushvalue(S, -1);
        kiv_rawsetp(S, KIV_REGISTRY_INDEX, &callable_mt_key);
      }
      kiv_setmetatable(S, -2);
    }
    return 1;
  });
  if (st != KIV_OK) throw_top(L, st);
  ::new (static_cast<void *>(callable_of<Fn>(block))) Fn(std::forward<F>(fn));
  if (!std::is_trivially_destructible_v<Fn>)
    static_cast<callable_header *>(block)->destroy = &destroy_callable<Fn>;
  st = pcall(L, 1, 1, [name](kiv_State *S) {
    int nup = 1;
    if (name != nullptr) {
      kiv_pushstring(S, name);
      nup = 2;
    }
    kiv_pushcclosure(S, &trampoline<Fn, Mode>, nup);
    return 1;
  });
  if (st != KIV_OK) throw_top(L, st);
}

/* C++ scope: pushes any value (a tuple as several), throwing on failure. */
template <class V>
void push_safe(kiv_State *L, V &&v) {
  using D = std::decay_t<V>;
  using C = convert<D>;
  if constexpr (is_tuple<D>::value) {
    std::apply([L](auto &&...e) { (push_safe(L, e), ...); }, v);
  } else if constexpr (C::push_kind == 0) {
    C::push(L, v);
  } else if constexpr (C::push_kind == 1) {
    int st = pcall(L, 0, 1, [&v](kiv_State *S) {
      C::push(S, v);
      return 1;
    });
    if (st != KIV_OK) throw_top(L, st);
  } else {
    C::push(L, std::forward<V>(v));
  }
}

/* Reads the value at idx as a T (host side), throwing a conversion_error
   whose text names the context. */
template <class T, class Context>
T read_value(kiv_State *L, int idx, Context &&context) {
  using D = std::remove_cv_t<T>;
  static_assert(!is_tuple<D>::value, "tuples stand for several results");
  static_assert(!std::is_same_v<D, const char *> && !std::is_same_v<D, std::string_view>,
                "a view into a Kiv string would outlive it: read a std::string");
  std::optional<D> out;
  failure f;
  if (!convert<D>::get(L, idx, out, f)) throw conversion_error(context() + " (" + f.text() + ")");
  return std::move(*out);
}

template <class R, std::size_t... I>
R read_tuple(kiv_State *L, int first, std::index_sequence<I...>) {
  return R(read_value<std::tuple_element_t<I, R>>(
      L, first + static_cast<int>(I), [] { return "bad result #" + std::to_string(I + 1); })...);
}

template <class R>
R read_results(kiv_State *L, int first) {
  if constexpr (std::is_void_v<R>) {
    (void)L;
    (void)first;
  } else if constexpr (is_tuple<R>::value) {
    return read_tuple<R>(L, first, std::make_index_sequence<std::tuple_size_v<R>>{});
  } else {
    return read_value<R>(L, first, [] { return std::string("bad result #1"); });
  }
}

/* Pops n values when it goes, also when an exception leaves. */
class pop_guard {
 public:
  pop_guard(kiv_State *L, int n) noexcept : L_(L), n_(n) {}
  ~pop_guard() { kiv_settop(L_, -n_ - 1); }
  pop_guard(const pop_guard &) = delete;
  pop_guard &operator=(const pop_guard &) = delete;

 private:
  kiv_State *L_;
  int n_;
};

template <class... A>
constexpr int count_args() {
  return (0 + ... + convert<std::decay_t<A>>::results);
}

/* Calls the function on the top of the stack, which has message_handler
   just below it and room for the arguments and results; the handler, the
   function and everything above them are gone afterwards. The common case
   (arguments that push without raising) costs no more stack bookkeeping
   than a hand-written call. */
template <class R, class... A>
R call_prepared(kiv_State *L, A &&...args) {
  constexpr int nargs = count_args<A...>();
  constexpr int nres = results_of<R>();
  if constexpr ((pushes_freely<A>() && ...)) {
    (convert<std::decay_t<A>>::push(L, args), ...);
  } else {
    stack_guard guard(L, kiv_gettop(L) - 2);
    (push_safe(L, std::forward<A>(args)), ...);
    int st = kiv_pcall(L, nargs, nres, -(nargs + 2));
    if (st != KIV_OK) throw_call_error(L, st);
    return read_results<R>(L, -nres);
  }
  int st = kiv_pcall(L, nargs, nres, -(nargs + 2));
  if (st != KIV_OK) throw_call_error(L, st);
  pop_guard pop(L, nres + 1);
  return read_results<R>(L, -nres);
}

/* Calls the value on the top of the stack, which is gone afterwards. */
template <class R, class... A>
R call_top(kiv_State *L, A &&...args) {
  if (!kiv_checkstack(L, count_args<A...>() + results_of<R>() + 4)) {
    kiv_settop(L, -2);
    throw error(KIV_ERR_RUN, "stack overflow");
  }
  kiv_pushcfunction(L, &message_handler);
  kiv_insert(L, -2);
  return call_prepared<R>(L, std::forward<A>(args)...);
}

template <class K>
using key_type =
    std::conditional_t<std::is_convertible_v<K, std::string_view>, std::string, std::decay_t<K>>;

inline std::string key_text(const std::string &k) { return "'" + k + "'"; }
template <class K>
std::string key_text(const K &k) {
  if constexpr (std::is_arithmetic_v<K>)
    return "[" + std::to_string(k) + "]";
  else
    return "[?]";
}

}  // namespace detail

/* --------------------------------------------------------------- object */

/* A reference to any Kiv value (nil included), kept alive while the object
   lives. Copies are new references. */
class object {
 public:
  object() noexcept = default;
  object(const object &o) : L_(o.L_) {
    if (o.ref_ >= 0) {
      detail::ensure(L_, 2);
      o.push(L_);
      ref_ = detail::make_ref(L_);
    } else {
      ref_ = o.ref_;
    }
  }
  object(object &&o) noexcept : L_(o.L_), ref_(o.ref_) { o.ref_ = KIV_NOREF; }
  object &operator=(object o) noexcept {
    std::swap(L_, o.L_);
    std::swap(ref_, o.ref_);
    return *this;
  }
  ~object() { detail::release_ref(L_, ref_); }

  /* A reference to the value at idx of L (any thread of the state). */
  static object at(kiv_State *L, int idx) {
    detail::ensure(L, 3);
    kiv_pushvalue(L, idx);
    object o;
    o.L_ = detail::main_thread(L);
    o.ref_ = detail::make_ref(L);
    return o;
  }

  void push(kiv_State *L) const {
    if (ref_ >= 0)
      kiv_rawgeti(L, KIV_REGISTRY_INDEX, ref_);
    else
      kiv_pushnil(L);
  }
  kiv_State *state() const noexcept { return L_; }
  int type() const {
    if (ref_ < 0) return KIV_TYPE_NIL;
    push(L_);
    int t = kiv_type(L_, -1);
    kiv_settop(L_, -2);
    return t;
  }
  bool is_nil() const { return type() == KIV_TYPE_NIL; }
  template <class T>
  T as() const {
    detail::stack_guard g(require_state());
    detail::ensure(L_, 3);
    push(L_);
    return detail::read_value<T>(L_, -1, [] { return std::string("bad value"); });
  }
  template <class T>
  bool is() const {
    if (L_ == nullptr) return false;
    detail::stack_guard g(L_);
    detail::ensure(L_, 3);
    push(L_);
    std::optional<T> out;
    detail::failure f;
    return convert<T>::get(L_, -1, out, f);
  }
  template <class T, class = std::enable_if_t<!std::is_base_of_v<object, T>>>
  explicit operator T() const {
    return as<T>();
  }

  /* Calls the value: typed results (void, one value, or a tuple). */
  template <class R = object, class... A>
  R call(A &&...args) const {
    kiv_State *T = detail::running(require_state());
    detail::ensure(T, detail::count_args<A...>() + detail::results_of<R>() + 4);
    kiv_pushcfunction(T, &detail::message_handler);
    push(T);
    return detail::call_prepared<R>(T, std::forward<A>(args)...);
  }
  template <class... A>
  object operator()(A &&...args) const {
    return call<object>(std::forward<A>(args)...);
  }

  template <class K>
  field<detail::key_type<K>> operator[](K &&key) const;

 protected:
  kiv_State *require_state() const {
    if (L_ == nullptr) throw error(KIV_ERR_RUN, "attempt to use an empty kiv::object");
    return L_;
  }
  kiv_State *L_ = nullptr; /* the main thread */
  int ref_ = KIV_NOREF;
};

class table : public object {
 public:
  table() noexcept = default;
  explicit table(object o) : object(std::move(o)) {
    if (type() != KIV_TYPE_TABLE) throw conversion_error("table expected");
  }
  static constexpr int kiv_type_code = KIV_TYPE_TABLE;
  /* The raw length (the border of the array part). */
  std::size_t size() const {
    detail::stack_guard g(require_state());
    push(L_);
    return kiv_rawlen(L_, -1);
  }
  template <class K, class V>
  void set(K &&key, V &&value) const;
  template <class T, class K>
  T get(K &&key) const;
};

class function : public object {
 public:
  function() noexcept = default;
  explicit function(object o) : object(std::move(o)) {
    if (type() != KIV_TYPE_FUNCTION) throw conversion_error("function expected");
  }
  static constexpr int kiv_type_code = KIV_TYPE_FUNCTION;
};

/* A coroutine. resume<R>(args...) passes the arguments in and returns what
   it yields or returns, typed as for a call; an error in it (which leaves
   it dead) is thrown as a kiv::error with the coroutine's traceback. */
class thread : public object {
 public:
  thread() noexcept = default;
  explicit thread(object o) : object(std::move(o)) {
    if (type() != KIV_TYPE_THREAD) throw conversion_error("thread expected");
  }
  static constexpr int kiv_type_code = KIV_TYPE_THREAD;

  /* Not started or suspended: a resume would run it. */
  bool resumable() const {
    kiv_State *co = get();
    if (co == nullptr) return false;
    if (kiv_status(co) == KIV_YIELD) return true;
    kiv_Debug ar;
    return kiv_status(co) == KIV_OK && kiv_getstack(co, 0, &ar) == 0 && kiv_gettop(co) > 0;
  }

  template <class R = void, class... A>
  R resume(A &&...args) const {
    constexpr int nargs = detail::count_args<A...>();
    kiv_State *L = detail::running(require_state());
    detail::stack_guard guard(L);
    detail::ensure(L, nargs + 4);
    push(L); /* keeps the coroutine alive while it runs */
    kiv_State *co = kiv_tothread(L, -1);
    kiv_Debug ar;
    /* a finished coroutine has an empty stack, which a resume would take
       for a function to start */
    if (kiv_status(co) == KIV_OK && kiv_getstack(co, 0, &ar) == 0 && kiv_gettop(co) == 0)
      throw error(KIV_ERR_RUN, "cannot resume dead coroutine");
    (detail::push_safe(L, std::forward<A>(args)), ...);
    if (!kiv_checkstack(co, nargs + 1)) throw error(KIV_ERR_RUN, "stack overflow");
    kiv_xmove(L, co, nargs);
    int st = kiv_resume(co, L, nargs);
    if (st != KIV_OK && st != KIV_YIELD) {
      kiv_xmove(co, L, 1);
      std::string msg = detail::value_text(L, -1);
      std::string tb;
      if (detail::pcall(L, 0, 1, [co](kiv_State *S) {
            kivL_traceback(S, co, nullptr, 0);
            return 1;
          }) == KIV_OK)
        tb = detail::value_text(L, -1);
      throw error(st, msg, std::move(tb));
    }
    int n = kiv_gettop(co);
    if (!kiv_checkstack(L, n + 2)) throw error(KIV_ERR_RUN, "stack overflow");
    int first = kiv_gettop(L) + 1;
    kiv_xmove(co, L, n);
    return detail::read_results<R>(L, first);
  }

 private:
  kiv_State *get() const {
    if (ref_ < 0) return nullptr;
    push(L_);
    kiv_State *co = kiv_tothread(L_, -1);
    kiv_settop(L_, -2);
    return co;
  }
};

/* References read from the stack; a table or function is type-checked. */
template <class T>
struct convert<T, std::enable_if_t<std::is_base_of_v<object, T>>> {
  static constexpr int push_kind = 0;
  static constexpr int results = 1;
  static void push(kiv_State *L, const object &o) { o.push(L); }
  static bool get(kiv_State *L, int idx, std::optional<T> &out, detail::failure &f) {
    if constexpr (!std::is_same_v<T, object>) {
      if (kiv_type(L, idx) != T::kiv_type_code) {
        f.type(kiv_typename(L, T::kiv_type_code), L, idx);
        return false;
      }
    }
    object o = object::at(L, idx);
    out.emplace();
    static_cast<object &>(*out) = std::move(o);
    return true;
  }
};

/* Callables push as Kiv functions; a std::function parameter or result
   reads a Kiv function and calls it. */
template <class T>
struct convert<T, std::enable_if_t<detail::is_callable_v<T>>> {
  static constexpr int push_kind = 2;
  static constexpr int results = 1;
  template <class U>
  static void push(kiv_State *L, U &&f) {
    detail::push_function(L, std::forward<U>(f));
  }
  static bool get(kiv_State *L, int idx, std::optional<T> &out, detail::failure &f) {
    if constexpr (detail::is_std_function<T>::value) {
      if (kiv_type(L, idx) != KIV_TYPE_FUNCTION) {
        f.type("function", L, idx);
        return false;
      }
      out.emplace(wrap(object::at(L, idx), static_cast<T *>(nullptr)));
      return true;
    } else {
      (void)L;
      (void)idx;
      (void)out;
      f.message("a C++ callable cannot be read back");
      return false;
    }
  }

 private:
  template <class R, class... A>
  static std::function<R(A...)> wrap(object fn, std::function<R(A...)> *) {
    return [fn = std::move(fn)](A... a) -> R { return fn.call<R>(std::forward<A>(a)...); };
  }
};

template <>
struct convert<kiv_CFunction> {
  static constexpr int push_kind = 0;
  static constexpr int results = 1;
  static void push(kiv_State *L, kiv_CFunction f) { kiv_pushcfunction(L, f); }
};

/* ---------------------------------------------------------------- field */

/* A table field (or a global, when the table is empty) by key: reads,
   assignments and calls go through the metamethods, as in Kiv code. */
template <class K>
class field {
 public:
  field(kiv_State *L, object table, K key)
      : L_(L), table_(std::move(table)), key_(std::move(key)) {}

  template <class T>
  T get() const {
    detail::stack_guard g(L_);
    fetch();
    return detail::read_value<T>(L_, -1, [this] { return "bad value for " + describe(); });
  }
  template <class T, class = std::enable_if_t<!std::is_same_v<T, field>>>
  operator T() const {
    return get<T>();
  }
  object value() const { return get<object>(); }
  int type() const {
    detail::stack_guard g(L_);
    fetch();
    return kiv_type(L_, -1);
  }
  bool is_nil() const { return type() == KIV_TYPE_NIL; }
  template <class T>
  bool is() const {
    detail::stack_guard g(L_);
    fetch();
    std::optional<T> out;
    detail::failure f;
    return convert<T>::get(L_, -1, out, f);
  }

  template <class V>
  field &operator=(V &&v) {
    set(std::forward<V>(v));
    return *this;
  }
  field &operator=(const field &o) {
    set(o.value());
    return *this;
  }
  template <class V>
  void set(V &&v) const {
    static_assert(detail::results_of<V>() == 1, "a field holds one value");
    detail::stack_guard g(L_);
    detail::ensure(L_, 6);
    push_table();
    detail::push_safe(L_, key_);
    if constexpr (std::is_base_of_v<object, std::decay_t<V>>)
      v.push(L_);
    else
      detail::push_safe(L_, std::forward<V>(v));
    int st = detail::pcall(L_, 3, 0, [](kiv_State *S) {
      kiv_settable(S, 1);
      return 0;
    });
    if (st != KIV_OK) detail::throw_top(L_, st);
  }

  template <class K2>
  field<detail::key_type<K2>> operator[](K2 &&key) const {
    return field<detail::key_type<K2>>(L_, get<object>(),
                                       detail::key_type<K2>(std::forward<K2>(key)));
  }
  template <class R = object, class... A>
  R call(A &&...args) const {
    detail::stack_guard g(L_);
    fetch();
    return detail::call_top<R>(L_, std::forward<A>(args)...);
  }
  template <class... A>
  object operator()(A &&...args) const {
    return call<object>(std::forward<A>(args)...);
  }

 private:
  std::string describe() const {
    if (table_.state() == nullptr) {
      if constexpr (std::is_same_v<K, std::string>) return "global '" + key_ + "'";
    }
    return "field " + detail::key_text(key_);
  }
  void push_table() const {
    if (table_.state() == nullptr)
      kiv_pushglobaltable(L_);
    else
      table_.push(L_);
  }
  /* Pushes the field's value. */
  void fetch() const {
    detail::ensure(L_, 5);
    push_table();
    detail::push_safe(L_, key_);
    int st = detail::pcall(L_, 2, 1, [](kiv_State *S) {
      kiv_gettable(S, 1);
      return 1;
    });
    if (st != KIV_OK) detail::throw_top(L_, st);
  }

  kiv_State *L_;
  object table_;
  K key_;
};

template <class K>
struct convert<field<K>> {
  static constexpr int push_kind = 2;
  static constexpr int results = 1;
  static void push(kiv_State *L, const field<K> &f) { f.value().push(L); }
};

template <class K>
field<detail::key_type<K>> object::operator[](K &&key) const {
  return field<detail::key_type<K>>(detail::running(require_state()), *this,
                                    detail::key_type<K>(std::forward<K>(key)));
}

template <class K, class V>
void table::set(K &&key, V &&value) const {
  (*this)[std::forward<K>(key)] = std::forward<V>(value);
}
template <class T, class K>
T table::get(K &&key) const {
  return (*this)[std::forward<K>(key)].template get<T>();
}

/* ----------------------------------------------------------------- view */

/* A non-owning handle on a state (any of its threads). */
class view {
 public:
  explicit view(kiv_State *L) noexcept : L_(L) {}
  kiv_State *get() const noexcept { return L_; }
  operator kiv_State *() const noexcept { return L_; }

  /* All standard libraries, or one of them (name, opener: "string",
     kivopen_string), also stored as a global. */
  void open_libs() const {
    protect([](kiv_State *S) {
      kivL_openlibs(S);
      return 0;
    });
  }
  void open(const char *name, kiv_CFunction opener) const {
    protect([name, opener](kiv_State *S) {
      kivL_requiref(S, name, opener, 1);
      return 0;
    });
  }

  /* Loads and runs source text (or a binary chunk); the chunk name is the
     text itself unless given ("=name" shows as name, "@file" as a file). */
  template <class R = void>
  R run(std::string_view code, const char *chunkname = nullptr) const {
    load_chunk(code, chunkname);
    return detail::call_top<R>(L_);
  }
  template <class R = void>
  R run_file(const char *path) const {
    detail::ensure(L_, 3);
    int st = kivL_loadfilex(L_, path, nullptr);
    if (st != KIV_OK) detail::throw_top(L_, st);
    return detail::call_top<R>(L_);
  }
  function load(std::string_view code, const char *chunkname = nullptr) const {
    load_chunk(code, chunkname);
    detail::stack_guard g(L_, kiv_gettop(L_) - 1);
    return function(object::at(L_, -1));
  }

  field<std::string> operator[](std::string name) const {
    return field<std::string>(L_, object(), std::move(name));
  }
  template <class V>
  void set(std::string name, V &&value) const {
    (*this)[std::move(name)] = std::forward<V>(value);
  }
  template <class T>
  T get(std::string name) const {
    return (*this)[std::move(name)].template get<T>();
  }

  table globals() const {
    detail::stack_guard g(L_);
    detail::ensure(L_, 3);
    kiv_pushglobaltable(L_);
    return table(object::at(L_, -1));
  }
  table registry() const {
    detail::stack_guard g(L_);
    return table(object::at(L_, KIV_REGISTRY_INDEX));
  }
  table new_table(int narray = 0, int nhash = 0) const {
    detail::stack_guard g(L_);
    protect(
        [narray, nhash](kiv_State *S) {
          kiv_createtable(S, narray, nhash);
          return 1;
        },
        1);
    return table(object::at(L_, -1));
  }
  /* Any C++ value as a Kiv value. */
  template <class V>
  object make(V &&value) const {
    static_assert(detail::results_of<V>() == 1, "one value");
    detail::stack_guard g(L_);
    detail::ensure(L_, 4);
    detail::push_safe(L_, std::forward<V>(value));
    return object::at(L_, -1);
  }

  template <class T>
  class_<T> new_class(const char *name) const;

  /* A coroutine that will run f. */
  thread new_thread(const function &f) const {
    detail::stack_guard g(L_);
    detail::ensure(L_, 4);
    f.push(L_);
    protect_with(1, [](kiv_State *S) {
      kiv_State *co = kiv_newthread(S);
      kiv_pushvalue(S, 1);
      kiv_xmove(S, co, 1);
      return 1;
    });
    return thread(object::at(L_, -1));
  }

  /* A full collection (finalizers run; an error in one is thrown). */
  void collect() const {
    protect([](kiv_State *S) {
      kiv_gc(S, KIV_GC_COLLECT, 0);
      return 0;
    });
  }
  /* Bytes in use. */
  std::size_t memory() const {
    return static_cast<std::size_t>(kiv_gc(L_, KIV_GC_COUNT, 0)) * 1024 +
           static_cast<std::size_t>(kiv_gc(L_, KIV_GC_COUNTB, 0));
  }

 protected:
  template <class Fn>
  void protect(Fn &&fn, int nresults = 0) const {
    protect_with(0, fn, nresults);
  }
  /* fn over the top nargs values, which it consumes. */
  template <class Fn>
  void protect_with(int nargs, Fn &&fn, int nresults = 1) const {
    detail::ensure(L_, 3);
    int st = detail::pcall(L_, nargs, nresults, fn);
    if (st != KIV_OK) detail::throw_top(L_, st);
  }
  void load_chunk(std::string_view code, const char *chunkname) const {
    detail::ensure(L_, 3);
    std::string name;
    if (chunkname == nullptr) {
      name.assign(code.data(), code.size());
      chunkname = name.c_str();
    }
    int st = kivL_loadbufferx(L_, code.data(), code.size(), chunkname, nullptr);
    if (st != KIV_OK) detail::throw_top(L_, st);
  }

  kiv_State *L_;
};

namespace detail {
/* A kiv::view parameter is the calling thread; it takes no argument. */
template <>
struct slot<view> {
  static constexpr bool consumes = false;
  kiv_State *L = nullptr;
  bool read(kiv_State *S, int, failure &) {
    L = S;
    return true;
  }
  view get() { return view(L); }
};
}  // namespace detail

/* ---------------------------------------------------------------- state */

/* Owns a state: created with the default allocator (or the host's), closed
   by the destructor. References must be gone before it is. */
class state : public view {
 public:
  state() : view(kivL_newstate()) {
    if (L_ == nullptr) throw error(KIV_ERR_MEM, "not enough memory");
  }
  state(kiv_Alloc alloc, void *ud) : view(kiv_newstate(alloc, ud)) {
    if (L_ == nullptr) throw error(KIV_ERR_MEM, "not enough memory");
    kiv_atpanic(L_, &panic);
  }
  ~state() {
    if (L_ != nullptr) kiv_close(L_);
  }
  state(const state &) = delete;
  state &operator=(const state &) = delete;
  state(state &&o) noexcept : view(o.L_) { o.L_ = nullptr; }
  state &operator=(state &&o) noexcept {
    std::swap(L_, o.L_);
    return *this;
  }
  /* Gives up ownership. */
  kiv_State *release() noexcept {
    kiv_State *L = L_;
    L_ = nullptr;
    return L;
  }

 private:
  static int panic(kiv_State *L) {
    std::fprintf(stderr, "PANIC: unprotected error in call to Kiv API (%s)\n",
                 kiv_tostring(L, -1) ? kiv_tostring(L, -1) : "?");
    std::fflush(stderr);
    return 0;
  }
};

/* --------------------------------------------------------------- classes */

namespace detail {

/* Raw: __index of a class with properties or a fallback. Upvalues: the
   methods, the getters, the fallback (or nil). */
inline int class_index(kiv_State *L) {
  kiv_settop(L, 2);
  kiv_pushvalue(L, 2);
  kiv_rawget(L, kiv_upvalueindex(1));
  if (kiv_type(L, -1) != KIV_TYPE_NIL) return 1;
  kiv_settop(L, 2);
  kiv_pushvalue(L, 2);
  kiv_rawget(L, kiv_upvalueindex(2));
  if (kiv_type(L, -1) == KIV_TYPE_FUNCTION) {
    kiv_pushvalue(L, 1);
    kiv_call(L, 1, 1);
    return 1;
  }
  kiv_settop(L, 2);
  if (kiv_type(L, kiv_upvalueindex(3)) == KIV_TYPE_FUNCTION) {
    kiv_pushvalue(L, kiv_upvalueindex(3));
    kiv_pushvalue(L, 1);
    kiv_pushvalue(L, 2);
    kiv_call(L, 2, 1);
    return 1;
  }
  kiv_pushnil(L);
  return 1;
}

/* Raw: __newindex. Upvalues: setters, getters, fallback, class name. */
inline int class_newindex(kiv_State *L) {
  kiv_settop(L, 3);
  kiv_pushvalue(L, 2);
  kiv_rawget(L, kiv_upvalueindex(1));
  if (kiv_type(L, -1) == KIV_TYPE_FUNCTION) {
    kiv_pushvalue(L, 1);
    kiv_pushvalue(L, 3);
    kiv_call(L, 2, 0);
    return 0;
  }
  kiv_settop(L, 3);
  kiv_pushvalue(L, 2);
  kiv_rawget(L, kiv_upvalueindex(2));
  bool readonly = kiv_type(L, -1) != KIV_TYPE_NIL;
  kiv_settop(L, 3);
  if (!readonly && kiv_type(L, kiv_upvalueindex(3)) == KIV_TYPE_FUNCTION) {
    kiv_pushvalue(L, kiv_upvalueindex(3));
    kiv_insert(L, 1);
    kiv_call(L, 3, 0);
    return 0;
  }
  const char *key = kivL_tolstring(L, 2, nullptr);
  const char *cls = kiv_tostring(L, kiv_upvalueindex(4));
  if (readonly) return kivL_error(L, "property '%s' of %s is read-only", key, cls);
  return kivL_error(L, "%s has no property '%s'", cls, key);
}

inline int class_tostring(kiv_State *L) {
  const char *name = "userdata";
  if (kiv_getmetatable(L, 1)) {
    kiv_rawgetp(L, -1, &name_key);
    if (kiv_type(L, -1) == KIV_TYPE_STRING) name = kiv_tostring(L, -1);
  }
  kiv_pushfstring(L, "%s: %p", name, kiv_touserdata(L, 1));
  return 1;
}

template <class T, class... A>
struct constructor {
  on_stack operator()(view v, A... args) const {
    new_object<T>(v.get(), std::forward<A>(args)...);
    return {};
  }
};

template <class T, class F>
struct factory {
  F f;
  template <class... A>
  on_stack operator()(view v, A &&...args) const {
    new_object<T>(v.get(), std::invoke(f, std::forward<A>(args)...));
    return {};
  }
};

template <class T, class M>
struct member_getter {
  M T::*m;
  std::remove_cv_t<M> operator()(const T &self) const { return self.*m; }
};

template <class T, class M>
struct member_setter {
  M T::*m;
  void operator()(T &self, M v) const { self.*m = std::move(v); }
};

template <class F, class... A>
struct with_view_args;

}  // namespace detail

/* Binds the C++ class T as userdata: a class table (global 'name') with the
   methods and 'new', callable as a constructor; instances with methods,
   properties, metamethods, and the destructor run by __gc exactly once. */
template <class T>
class class_ {
 public:
  class_(view v, const char *name) : L_(v.get()) {
    detail::class_tag<T>::name = intern_name(name);
    detail::stack_guard g(L_);
    detail::ensure(L_, 8);
    int st = detail::pcall(L_, 0, 0, [name](kiv_State *S) {
      kiv_rawgetp(S, KIV_REGISTRY_INDEX, &detail::class_tag<T>::id);
      if (kiv_type(S, -1) == KIV_TYPE_TABLE) return 0;
      kiv_settop(S, 0);
      kiv_createtable(S, 0, 8); /* 1: metatable */
      kiv_pushvalue(S, 1);
      kiv_rawsetp(S, KIV_REGISTRY_INDEX, &detail::class_tag<T>::id);
      kiv_pushlightuserdata(S, const_cast<char *>(&detail::class_tag<T>::id));
      kiv_rawsetp(S, 1, &detail::class_key);
      kiv_pushstring(S, name);
      kiv_rawsetp(S, 1, &detail::name_key);
      kiv_pushcfunction(S, &detail::object_gc);
      kiv_setfield(S, 1, "__gc");
      kiv_pushcfunction(S, &detail::class_tostring);
      kiv_setfield(S, 1, "__tostring");
      kiv_newtable(S); /* 2: methods, the class table */
      kiv_pushvalue(S, 2);
      kiv_rawsetp(S, 1, &detail::methods_key);
      kiv_pushvalue(S, 2);
      kiv_setfield(S, 1, "__index");
      kiv_newtable(S);
      kiv_rawsetp(S, 1, &detail::getters_key);
      kiv_newtable(S);
      kiv_rawsetp(S, 1, &detail::setters_key);
      kiv_newtable(S); /* the class table's metatable, for __call */
      kiv_setmetatable(S, 2);
      kiv_pushvalue(S, 2);
      kiv_setglobal(S, name);
      return 0;
    });
    if (st != KIV_OK) detail::throw_top(L_, st);
    update_access();
  }

  /* T(A...) as Name.new(...) and Name(...). */
  template <class... A>
  class_ &constructor() {
    return construct_with(detail::constructor<T, A...>{});
  }
  /* A factory f(args...) returning a T, in the constructor's place. */
  template <class F>
  class_ &factory(F f) {
    using Sig = typename detail::callable_traits<F>::args;
    return factory_impl(std::move(f), static_cast<Sig *>(nullptr));
  }

  /* A method: a member function, or a callable whose first parameter is a
     T& / const T& / T*. */
  template <class F>
  class_ &method(const char *name, F f) {
    set_in(&detail::methods_key, name, std::move(f));
    return *this;
  }
  /* A function in the class table without self. */
  template <class F>
  class_ &static_function(const char *name, F f) {
    set_in(&detail::methods_key, name, std::move(f));
    return *this;
  }

  /* A property from a data member (read-write, read-only when const) or
     from a getter (read-only) and an optional setter. */
  template <class M>
  class_ &property(const char *name, M T::*member) {
    if constexpr (std::is_member_function_pointer_v<M T::*>) {
      set_in<detail::MODE_PROPERTY>(&detail::getters_key, name, member);
    } else {
      set_in<detail::MODE_PROPERTY>(&detail::getters_key, name,
                                    detail::member_getter<T, M>{member});
      if constexpr (!std::is_const_v<M>)
        set_in<detail::MODE_PROPERTY>(&detail::setters_key, name,
                                      detail::member_setter<T, M>{member});
    }
    update_access();
    return *this;
  }
  template <class G>
  class_ &property(const char *name, G getter) {
    set_in<detail::MODE_PROPERTY>(&detail::getters_key, name, std::move(getter));
    update_access();
    return *this;
  }
  template <class G, class S>
  class_ &property(const char *name, G getter, S setter) {
    set_in<detail::MODE_PROPERTY>(&detail::getters_key, name, std::move(getter));
    set_in<detail::MODE_PROPERTY>(&detail::setters_key, name, std::move(setter));
    update_access();
    return *this;
  }
  template <class M>
  class_ &readonly(const char *name, M T::*member) {
    set_in<detail::MODE_PROPERTY>(&detail::getters_key, name, detail::member_getter<T, M>{member});
    update_access();
    return *this;
  }

  /* A metamethod: "__tostring", "__eq", "__lt", "__le", "__add", "__sub",
     "__mul", "__div", "__mod", "__pow", "__unm", "__concat", "__len",
     "__call". "__index" and "__newindex" are fallbacks, asked after the
     methods and properties: (self, key) and (self, key, value). */
  template <class F>
  class_ &meta(const char *event, F f) {
    if (std::strcmp(event, "__gc") == 0)
      throw std::invalid_argument("__gc belongs to kiv.hpp: it runs the destructor");
    if (std::strcmp(event, "__index") == 0) {
      set_fallback(&detail::index_fallback_key, event, std::move(f));
    } else if (std::strcmp(event, "__newindex") == 0) {
      set_fallback(&detail::newindex_fallback_key, event, std::move(f));
    } else {
      detail::stack_guard g(L_);
      detail::ensure(L_, 6);
      push_meta();
      detail::push_function(L_, std::move(f));
      rawset_string(event);
    }
    return *this;
  }

 private:
  static const char *intern_name(const char *name) {
    static std::map<std::string, std::string> *names = new std::map<std::string, std::string>();
    return names->emplace(name, name).first->second.c_str();
  }
  void push_meta() const { kiv_rawgetp(L_, KIV_REGISTRY_INDEX, &detail::class_tag<T>::id); }
  /* Raw-sets t[key] = top, t below it; pops both. */
  void rawset_string(const char *key) const {
    int st = detail::pcall(L_, 2, 0, [key](kiv_State *S) {
      kiv_pushstring(S, key);
      kiv_insert(S, 2);
      kiv_rawset(S, 1);
      return 0;
    });
    if (st != KIV_OK) detail::throw_top(L_, st);
  }
  template <int Mode = detail::MODE_PLAIN, class F>
  void set_in(const char *which, const char *name, F f) {
    detail::stack_guard g(L_);
    detail::ensure(L_, 6);
    push_meta();
    kiv_rawgetp(L_, -1, which);
    kiv_remove(L_, -2);
    detail::push_function<Mode>(L_, std::move(f), Mode == detail::MODE_PROPERTY ? name : nullptr);
    rawset_string(name);
  }
  template <class F>
  class_ &construct_with(F f) {
    set_in(&detail::methods_key, "new", f);
    detail::stack_guard g(L_);
    detail::ensure(L_, 6);
    push_meta();
    kiv_rawgetp(L_, -1, &detail::methods_key);
    kiv_getmetatable(L_, -1);
    kiv_remove(L_, -2);
    kiv_remove(L_, -2);
    detail::push_function<detail::MODE_CALL_META>(L_, std::move(f));
    rawset_string("__call");
    return *this;
  }
  template <class F, class... A>
  class_ &factory_impl(F f, std::tuple<A...> *) {
    struct make {
      F f;
      detail::on_stack operator()(view v, A... args) const {
        detail::new_object<T>(v.get(), std::invoke(f, std::forward<A>(args)...));
        return {};
      }
    };
    return construct_with(make{std::move(f)});
  }
  template <class F>
  void set_fallback(const char *key, const char *event, F f) {
    detail::stack_guard g(L_);
    detail::ensure(L_, 6);
    push_meta();
    detail::push_function<detail::MODE_FALLBACK>(L_, std::move(f), event);
    int st = detail::pcall(L_, 2, 0, [key](kiv_State *S) {
      kiv_rawsetp(S, 1, key);
      return 0;
    });
    if (st != KIV_OK) detail::throw_top(L_, st);
    update_access();
  }
  /* __index is the methods table itself while there is nothing else to
     look up, so that method calls stay a plain table lookup. */
  void update_access() {
    detail::stack_guard g(L_);
    detail::ensure(L_, 10);
    push_meta();
    int st = detail::pcall(L_, 1, 0, [](kiv_State *S) {
      kiv_rawgetp(S, 1, &detail::methods_key);        /* 2 */
      kiv_rawgetp(S, 1, &detail::getters_key);        /* 3 */
      kiv_rawgetp(S, 1, &detail::index_fallback_key); /* 4 */
      kiv_pushnil(S);
      bool props = kiv_next(S, 3) != 0;
      kiv_settop(S, 4);
      if (!props && kiv_type(S, 4) == KIV_TYPE_NIL) {
        kiv_pushvalue(S, 2);
      } else {
        kiv_pushvalue(S, 2);
        kiv_pushvalue(S, 3);
        kiv_pushvalue(S, 4);
        kiv_pushcclosure(S, &detail::class_index, 3);
      }
      kiv_setfield(S, 1, "__index");
      kiv_rawgetp(S, 1, &detail::setters_key);
      kiv_pushvalue(S, 3);
      kiv_rawgetp(S, 1, &detail::newindex_fallback_key);
      kiv_rawgetp(S, 1, &detail::name_key);
      kiv_pushcclosure(S, &detail::class_newindex, 4);
      kiv_setfield(S, 1, "__newindex");
      return 0;
    });
    if (st != KIV_OK) detail::throw_top(L_, st);
  }

  kiv_State *L_;
};

template <class T>
class_<T> view::new_class(const char *name) const {
  return class_<T>(*this, name);
}

/* --------------------------------------------------------- raw helpers */

/* For hand-written kiv_CFunctions: push a C++ value (throws on failure,
   so call it where an exception may leave), read one back. */
template <class V>
void push(kiv_State *L, V &&value) {
  detail::ensure(L, 3);
  detail::push_safe(L, std::forward<V>(value));
}
template <class T>
T read(kiv_State *L, int idx) {
  return detail::read_value<T>(L, idx, [] { return std::string("bad value"); });
}

}  // namespace kiv

#endif

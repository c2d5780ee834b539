#pragma once
// Owning wrappers for GLib and GObject handles (the web engine's
// reference-counted values among them), internal to the GTK backend.
// All of them are released on the thread that destroys them; the backend only
// destroys them on the main thread (see MainBound for values that may die
// elsewhere).
#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

#include "shell/gtk/main_thread.hpp"

namespace vt::shell::gtk {

// One strong reference to a GObject.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns (transfer full).
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own (transfer none).
  static Ref retain(T* p) {
    if (p != nullptr) g_object_ref(p);
    return adopt(p);
  }
  // Owns a newly made widget whose reference is floating.
  static Ref sink(T* p) {
    if (p != nullptr) g_object_ref_sink(p);
    return adopt(p);
  }

  Ref(const Ref& o) : p_(o.p_) {
    if (p_ != nullptr) g_object_ref(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) g_object_unref(p);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// How a reference-counted GLib value that is not a GObject is shared and
// released: one specialisation per type the backend holds.
template <class T>
struct CountedTraits;

template <>
struct CountedTraits<GVariant> {
  static GVariant* ref(GVariant* v) { return g_variant_ref(v); }
  static void unref(GVariant* v) { g_variant_unref(v); }
  // A variant fresh from a constructor or builder is floating; a call it is
  // handed to may or may not take that reference.
  static GVariant* sink(GVariant* v) { return g_variant_ref_sink(v); }
};

template <>
struct CountedTraits<GBytes> {
  static GBytes* ref(GBytes* b) { return g_bytes_ref(b); }
  static void unref(GBytes* b) { g_bytes_unref(b); }
};

template <>
struct CountedTraits<WebKitScriptMessageReply> {
  static WebKitScriptMessageReply* ref(WebKitScriptMessageReply* r) { return webkit_script_message_reply_ref(r); }
  static void unref(WebKitScriptMessageReply* r) { webkit_script_message_reply_unref(r); }
};

template <>
struct CountedTraits<WebKitUserScript> {
  static WebKitUserScript* ref(WebKitUserScript* s) { return webkit_user_script_ref(s); }
  static void unref(WebKitUserScript* s) { webkit_user_script_unref(s); }
};

template <>
struct CountedTraits<WebKitFeatureList> {
  static WebKitFeatureList* ref(WebKitFeatureList* l) { return webkit_feature_list_ref(l); }
  static void unref(WebKitFeatureList* l) { webkit_feature_list_unref(l); }
};

// One strong reference to a value of CountedTraits, as Ref is to a GObject.
template <class T>
class Counted {
 public:
  Counted() = default;
  // Takes over a reference the caller owns (transfer full).
  static Counted adopt(T* p) {
    Counted c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own (transfer none).
  static Counted retain(T* p) { return adopt(p != nullptr ? CountedTraits<T>::ref(p) : nullptr); }
  // Owns a value whose reference may be floating.
  static Counted sink(T* p) requires requires { CountedTraits<T>::sink(p); }
  { return adopt(p != nullptr ? CountedTraits<T>::sink(p) : nullptr); }

  Counted(const Counted& o) : p_(o.p_ != nullptr ? CountedTraits<T>::ref(o.p_) : nullptr) {}
  Counted(Counted&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Counted& operator=(Counted o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Counted() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) CountedTraits<T>::unref(p);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A weak reference: tells whether the object still exists.
class WeakRef {
 public:
  WeakRef() = default;
  explicit WeakRef(gpointer object) : ref_(std::make_unique<GWeakRef>()) { g_weak_ref_init(ref_.get(), object); }
  WeakRef(WeakRef&&) noexcept = default;
  WeakRef& operator=(WeakRef&&) noexcept = default;
  ~WeakRef() {
    if (ref_) g_weak_ref_clear(ref_.get());
  }
  // A strong reference while the object lives, else empty.
  template <class T>
  Ref<T> lock() const {
    return Ref<T>::adopt(ref_ ? static_cast<T*>(g_weak_ref_get(ref_.get())) : nullptr);
  }

 private:
  std::unique_ptr<GWeakRef> ref_;  // GLib needs a stable address
};

// One signal connection, disconnected when this goes away (unless the object
// is already gone).
class Connection {
 public:
  Connection() = default;
  Connection(gpointer instance, const char* signal, GCallback handler, gpointer data)
      : object_(instance), id_(g_signal_connect(instance, signal, handler, data)) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      disconnect();
      object_ = std::move(o.object_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~Connection() { disconnect(); }

  void disconnect() {
    if (id_ == 0) return;
    if (auto obj = object_.lock<GObject>()) g_signal_handler_disconnect(obj.get(), id_);
    id_ = 0;
  }

 private:
  WeakRef object_;
  gulong id_ = 0;
};

// A GLib main-context source, removed when this goes away.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : id_(id) {}
  SourceId(SourceId&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  SourceId& operator=(SourceId&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~SourceId() { reset(); }
  void reset() {
    if (guint id = std::exchange(id_, 0)) g_source_remove(id);
  }
  // The source removed itself (its callback returned G_SOURCE_REMOVE).
  void forget() { id_ = 0; }

 private:
  guint id_ = 0;
};

// A GError filled in by a GLib call.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { g_clear_error(&e_); }
  GError** out() { return &e_; }
  explicit operator bool() const { return e_ != nullptr; }
  std::string text(std::string_view fallback = "unknown error") const {
    return e_ != nullptr && e_->message != nullptr ? std::string(e_->message) : std::string(fallback);
  }

 private:
  GError* e_ = nullptr;
};

// A string GLib allocated.
class OwnedText {
 public:
  explicit OwnedText(gchar* s) : s_(s) {}
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  ~OwnedText() { g_free(s_); }
  const char* get() const { return s_; }
  std::string str() const { return s_ != nullptr ? std::string(s_) : std::string(); }

 private:
  gchar* s_;
};

// Hands a heap value to GLib as user data; GLib frees it through `destroy`.
template <class T>
struct GlibOwned {
  static gpointer give(std::unique_ptr<T> p) { return p.release(); }
  static std::unique_ptr<T> take(gpointer p) { return std::unique_ptr<T>(static_cast<T*>(p)); }
  static void destroy(gpointer p) { take(p); }
};

// A value holding GObject references that may be dropped on a worker thread
// (a queued reply dropped after the loop ended). GObjects must not be released
// there, so off the main thread the value is left to the ending process.
template <class T>
class MainBound {
 public:
  explicit MainBound(T v) : v_(std::make_unique<T>(std::move(v))) {}
  MainBound(const MainBound&) = delete;
  MainBound& operator=(const MainBound&) = delete;
  ~MainBound() {
    if (!is_main_thread()) (void)v_.release();
  }
  T& operator*() { return *v_; }
  T* operator->() { return v_.get(); }

 private:
  std::unique_ptr<T> v_;
};

template <class F>
GCallback callback(F* fn) {
  return reinterpret_cast<GCallback>(fn);
}

}  // namespace vt::shell::gtk

#include "digest/digest.hpp"

#include "digest/large.hpp"
#include "digest/shape.hpp"
#include "digest/update_digest.hpp"
#include "module.hpp"

namespace qez::digest {

Ref whole_body_digest(PyObject* value) {
    const int allowed = budget();
    if (allowed < 0) return {};
    if (allowed == 0) return lookup_global(c.FALLBACK);

    const int height = shape(value);
    if (height == SHAPE_ERROR) return {};
    {
        Ref fallback = lookup_global(c.FALLBACK);
        if (!fallback) return {};
        if (height == SHAPE_DECLINED || fallback_height(fallback.get()) == height) return fallback;
    }

    Ref hashlib = lookup_global(c.hashlib);
    if (!hashlib) return {};
    Ref sha256 = Ref::steal(PyObject_GetAttr(hashlib.get(), c.sha256));
    if (!sha256) return {};
    Ref digest = Ref::steal(PyObject_CallNoArgs(sha256.get()));
    if (!digest) return {};
    sha256.reset();
    hashlib.reset();

    const int is_large = large(value);
    if (is_large < 0) return {};
    if (is_large ? stream_form(digest.get(), value) < 0 : update_digest(digest.get(), value) < 0)
        return {};
    return Ref::steal(PyObject_CallMethodNoArgs(digest.get(), c.hexdigest));
}

}  // namespace qez::digest

/*
 * Provides reference counting, class queries by name and default interface answers for objects
 * that start with one reference and delete themselves when the last is released. Class queries
 * follow a chain of meta objects from whatever GetMetaObject returns, and the lookup by name
 * builds on them. The type information and dispatch calls are stubs that clear their outputs where
 * they have one to clear.
 */
#include "host/VELBaseUnknown.h"

#include <cstdlib>
#include <cstring>

// The null parent marks the root and ends the walk in IsAKindOf.
const VELMetaObject VELBaseUnknown::_metaObject = {"VELBaseUnknown", nullptr};

VELBaseUnknown::VELBaseUnknown() : _refCount(1), _impl(nullptr) {}

// A copy is a new object: it starts with its own single reference.
VELBaseUnknown::VELBaseUnknown(const VELBaseUnknown& other) : _refCount(1), _impl(other._impl) {}

VELBaseUnknown& VELBaseUnknown::operator=(const VELBaseUnknown& other) {
    _impl = other._impl;  // the reference count belongs to the object, not its value
    return *this;
}

VELBaseUnknown::~VELBaseUnknown() = default;

int VELBaseUnknown::QueryInterface(const VELIID&, void** object) {
    if (object)
        *object = nullptr;
    return VEL_E_NOINTERFACE;
}

unsigned long VELBaseUnknown::AddRef() {
    return ++_refCount;
}

// The count left is kept in a local because members may not be read after the delete. The object
// must therefore come from new, and a caller that gets 0 must drop its pointer.
unsigned long VELBaseUnknown::Release() {
    if (_refCount == 0)
        return 0;
    unsigned long left = --_refCount;
    if (left == 0)
        delete this;
    return left;
}

int VELBaseUnknown::GetTypeInfoCount(unsigned int* count) {
    if (count)
        *count = 0;
    return VEL_S_OK;
}

int VELBaseUnknown::GetTypeInfo(unsigned int, unsigned long, void** typeInfo) {
    if (typeInfo)
        *typeInfo = nullptr;
    return VEL_E_NOTIMPL;
}

int VELBaseUnknown::GetIDsOfNames(const VELIID&, const char16_t**, unsigned int, unsigned long,
                                  long*) {
    return VEL_E_NOTIMPL;
}

int VELBaseUnknown::Invoke(long, const VELIID&, unsigned long, unsigned short, void*, void*, void*,
                           unsigned int*) {
    return VEL_E_NOTIMPL;
}

// Success adds a reference the caller has to release: a new object goes from 1 to 2. The pointer
// stored is a VELBaseUnknown*, so it should be cast back from void* to that type first.
int VELBaseUnknown::QueryInterface(const char* interfaceName, void** object) {
    if (!object)
        return VEL_E_FAIL;
    *object = nullptr;
    if (interfaceName && IsAKindOf(interfaceName)) {
        AddRef();
        *object = this;
        return VEL_S_OK;
    }
    return VEL_E_NOINTERFACE;
}

const VELMetaObject* VELBaseUnknown::GetMetaObject() const {
    return &_metaObject;
}

// Matches the object's own class name only; IsAKindOf accepts ancestors as well.
int VELBaseUnknown::IsA(const char* className) const {
    const VELMetaObject* meta = GetMetaObject();
    return className && meta && std::strcmp(meta->name, className) == 0 ? 1 : 0;
}

int VELBaseUnknown::IsAKindOf(const char* className) const {
    if (!className)
        return 0;
    for (const VELMetaObject* meta = GetMetaObject(); meta; meta = meta->parent) {
        if (std::strcmp(meta->name, className) == 0)
            return 1;
    }
    return 0;
}

void* VELBaseUnknown::GetImpl() const {
    return _impl;
}

void VELBaseUnknown::SetImpl(void* impl) {
    _impl = impl;
}

int VELBaseUnknown::IsNull() const {
    return 0;
}

int VELBaseUnknown::IsEqual(const VELBaseUnknown* other) const {
    return other == this ? 1 : 0;
}

int VELBaseUnknown::ChangeComponentState(int) {
    return VEL_S_OK;
}

// Being noexcept, a null result from malloc makes the new expression yield null without running
// the constructor, so callers have to test for it instead of catching bad_alloc.
void* VELBaseUnknown::operator new(std::size_t size) noexcept {
    return std::malloc(size);
}

void VELBaseUnknown::operator delete(void* memory) noexcept {
    std::free(memory);
}

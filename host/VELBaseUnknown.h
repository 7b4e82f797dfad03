// The host framework's base object: reference counting, class-level
// allocation, and the fixed block of 17 virtual operations that every
// framework-derived class starts with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/VELMMediaExport.h"

// Interface identifier, laid out like the platform's GUID.
struct VELIID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// Class description returned by GetMetaObject: a name and the parent class.
struct VELMetaObject {
    const char* name;
    const VELMetaObject* parent;
};

// Result codes of the interface queries.
enum : int {
    VEL_S_OK = 0,
    VEL_E_NOINTERFACE = static_cast<int>(0x80004002u),
    VEL_E_NOTIMPL = static_cast<int>(0x80004001u),
    VEL_E_FAIL = static_cast<int>(0x80004005u),
};

class VELM_EXPORT VELBaseUnknown {
  public:
    VELBaseUnknown();
    VELBaseUnknown(const VELBaseUnknown& other);
    VELBaseUnknown& operator=(const VELBaseUnknown& other);

    // The 17 virtual operations, in their fixed order.
    virtual int QueryInterface(const VELIID& iid, void** object);
    virtual unsigned long AddRef();
    virtual unsigned long Release();
    virtual int GetTypeInfoCount(unsigned int* count);
    virtual int GetTypeInfo(unsigned int index, unsigned long locale, void** typeInfo);
    virtual int GetIDsOfNames(const VELIID& iid, const char16_t** names, unsigned int count,
                              unsigned long locale, long* ids);
    virtual int Invoke(long id, const VELIID& iid, unsigned long locale, unsigned short flags,
                       void* params, void* result, void* exception, unsigned int* argError);
    virtual int QueryInterface(const char* interfaceName, void** object);
    virtual ~VELBaseUnknown();
    virtual const VELMetaObject* GetMetaObject() const;
    virtual int IsA(const char* className) const;
    virtual int IsAKindOf(const char* className) const;
    virtual void* GetImpl() const;
    virtual void SetImpl(void* impl);
    virtual int IsNull() const;
    virtual int IsEqual(const VELBaseUnknown* other) const;
    virtual int ChangeComponentState(int state);

    // Framework objects are allocated through the class. A failed allocation
    // yields null (the new-expression then constructs nothing) instead of an
    // exception, so callers test the pointer.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* memory) noexcept;

    unsigned long GetRefCount() const { return _refCount; }

    static const VELMetaObject _metaObject;

  private:
    unsigned long _refCount;
    void* _impl;
};

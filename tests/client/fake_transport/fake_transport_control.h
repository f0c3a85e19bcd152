/*
 * Control API of the fake transport library used by the client tests.
 *
 * The fake exports the transport's two entry points and one more C function,
 * FakeTransport_Control, that returns a table of the operations below. Tests reach it with
 * dlopen of the fake's absolute path (which yields the instance the client library opened, or will
 * open) and one dlsym. Everything is recorded in process-wide state guarded by a mutex.
 *
 * Scripting: each Execute takes the next queued answer (result and reply files); with none queued
 * it returns 0 and no reply handle. A reply file is a new close-on-exec memfd holding `length`
 * bytes; its handle claims `handleSize` bytes, so a handle may claim more than its file holds.
 */
#ifndef VUNA_TEST_FAKE_TRANSPORT_CONTROL_H
#define VUNA_TEST_FAKE_TRANSPORT_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FakeReplyFile {
    const uint8_t* bytes;
    uint32_t length;
    uint32_t handleSize;
} FakeReplyFile;

typedef struct FakeExecuteRecord {
    int32_t flags;
    int32_t clientCode;
    int32_t command;
    uint32_t inputCount;
    /* Entries the output vector held when Execute was called. */
    uint32_t outputsAtCall;
    /* Decoded items of the request file (handle 0); -1 when it is not a well-formed item buffer. */
    int32_t itemCount;
} FakeExecuteRecord;

/* One request handle as seen during Execute. */
typedef struct FakeHandleRecord {
    int32_t fd;
    uint32_t size;
    int32_t open;
    int32_t closeOnExec;
    uint64_t device;
    uint64_t inode;
    /* Bytes of the file behind the descriptor (its fstat size). */
    uint64_t fileSize;
} FakeHandleRecord;

typedef struct FakeSetListenerRecord {
    int32_t clientCode;
    uint32_t handleCount;
    const void* listener;
} FakeSetListenerRecord;

typedef struct FakeTransportControl {
    /* Forgets every record, script and switch, and drops the listeners it keeps. */
    void (*reset)(void);
    /* When set, the factory returns null. */
    void (*setFactoryReturnsNull)(int32_t returnsNull);
    void (*queueExecute)(int32_t result, const FakeReplyFile* files, uint32_t fileCount);
    void (*setListenerResult)(int32_t result);

    uint32_t (*createCount)(void);
    /* Service name and request type of the latest factory call. */
    const char* (*createServiceName)(void);
    int32_t (*createRequestType)(void);
    uint32_t (*destroyCount)(void);
    uint32_t (*unsetListenerCount)(void);

    uint32_t (*executeCount)(void);
    int32_t (*execute)(uint32_t index, FakeExecuteRecord* record);
    int32_t (*handle)(uint32_t index, uint32_t handle, FakeHandleRecord* record);
    /* The request file's bytes (handle 0, up to its handle size) and its decoded items. */
    const uint8_t* (*requestBytes)(uint32_t index, uint32_t* length);
    const uint8_t* (*item)(uint32_t index, uint32_t item, uint32_t* length);
    /* Descriptor of reply handle `reply` handed out by Execute `index`, or -1. */
    int32_t (*replyFd)(uint32_t index, uint32_t reply);

    uint32_t (*setListenerCount)(void);
    int32_t (*setListener)(uint32_t index, FakeSetListenerRecord* record);
    /* Owners of the listener of SetListener `index`, counted while the fake still keeps it. */
    long (*listenerUseCount)(uint32_t index);
} FakeTransportControl;

typedef const FakeTransportControl* (*FakeTransportControlFunc)(void);

#ifdef __cplusplus
}
#endif

#endif

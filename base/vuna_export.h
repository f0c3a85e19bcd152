/* Marks what the client library exports: its entry points and the type information of its
 * public interfaces. Everything else is built with hidden visibility. */
#ifndef VUNA_EXPORT_H
#define VUNA_EXPORT_H

#define VUNA_EXPORT __attribute__((visibility("default")))

#endif

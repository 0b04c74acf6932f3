/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The stand-in SPE unit's device, /dev/spe_standin, as the kernel module and the tests share
 * it. Writing and the collision work on the calling thread's CPU, and only while that
 * thread's SPE event runs there. read() gives every record written so far, in order, and
 * every sample the event's filters discarded, in its place.
 */
#ifndef SPE_STANDIN_UAPI_H
#define SPE_STANDIN_UAPI_H

#include <linux/ioctl.h>
#include <linux/types.h>

/* What a correct reader could do with a record. */
enum spe_standin_fate {
	SPE_STANDIN_UNREAD = 0,		/* no read point since it was written */
	SPE_STANDIN_READABLE = 1,	/* intact in an ended region when the reader stopped */
	SPE_STANDIN_OVERWRITTEN = 2,	/* the unit came round to its region first */
	SPE_STANDIN_CUT = 3,		/* the record data loss cut short */
	SPE_STANDIN_HIDDEN = 4,		/* its PERF_RECORD_AUX was dropped, or it was announced
					   before a drop no reader could place */
	SPE_STANDIN_FILTERED = 5,	/* sampled, but the event's type or latency filter
					   discarded it: never written */
};

/* The operation class, as the Operation Type packet's header bits 1:0 give it. */
enum spe_standin_op_class {
	SPE_STANDIN_OP_OTHER = 0,
	SPE_STANDIN_OP_LOAD_STORE = 1,	/* op_subclass bit 0: a store */
	SPE_STANDIN_OP_BRANCH = 2,
};

/* Which packets a record carries (spe_standin_record.has). */
#define SPE_STANDIN_HAS_OP		(1u << 0)
#define SPE_STANDIN_HAS_TOTAL		(1u << 1)	/* Counter packet, index 0 */
#define SPE_STANDIN_HAS_ISSUE		(1u << 2)	/* index 1 */
#define SPE_STANDIN_HAS_TRANSLATION	(1u << 3)	/* index 2 */
#define SPE_STANDIN_HAS_DATA_SOURCE	(1u << 4)
#define SPE_STANDIN_HAS_DATA_VA		(1u << 5)	/* Address packet, index 2 */
#define SPE_STANDIN_HAS_DATA_PA		(1u << 6)	/* index 3: only with pa_enable */

/* Counters written with the extended header (spe_standin_record.extended), by index. */
#define SPE_STANDIN_EXT_TOTAL		(1u << 0)
#define SPE_STANDIN_EXT_ISSUE		(1u << 1)
#define SPE_STANDIN_EXT_TRANSLATION	(1u << 2)

/* A counter at its 12-bit maximum: the unit saturated it. */
#define SPE_STANDIN_LATENCY_SATURATED	0xfff

/* The ring of the event that mapped cpu's area, as mapped in the caller's memory. */
struct spe_standin_ring {
	__u64 address;		/* the metadata page */
	__u32 pages;		/* the whole mapping, metadata page included */
	__s32 cpu;
};

struct spe_standin_record {
	__u64 pc;		/* the instruction address, without attributes; unique */
	__u32 events;		/* the events packet's bits */
	__u16 cpu;
	__u8 fate;
	__u8 unit;		/* N of the arm_spe_N whose event was running for it */
	__u32 tid;		/* the thread it was written for: the caller, or the one interrupted */
	__u32 tgid;		/* that thread's process */
	/* What the record carries, as written; a field counts only with its SPE_STANDIN_HAS_*. */
	__u64 data_va;		/* the Data Virtual Address payload: bits 63:56 the tag */
	__u64 data_pa;		/* the Data Physical Address, bits 55:0 (the packet adds NS) */
	__u16 total_latency;	/* cycles; SPE_STANDIN_LATENCY_SATURATED when saturated */
	__u16 issue_latency;
	__u16 translation_latency;
	__u16 bytes;		/* the record's length in the area (0 when filtered) */
	__u8 op_class;		/* enum spe_standin_op_class */
	__u8 op_subclass;	/* the Operation Type payload byte */
	__u8 data_source;	/* the Data Source payload (loads only) */
	__u8 has;		/* SPE_STANDIN_HAS_* */
	__u8 extended;		/* SPE_STANDIN_EXT_* */
	__u8 reserved[3];
};

struct spe_standin_counts {
	__u64 records;		/* records in the truth */
	__u64 written;
	__u64 refused;		/* requests while the event was not running for the caller */
	__u64 padding_bytes;
	__u64 outputs_ended;	/* perf_aux_output_end calls */
	__u64 collisions;	/* outputs ended with COLLISION */
	__u64 truncations;	/* outputs ended with TRUNCATED */
	__u64 regions_overwritten;
	__u64 read_points;	/* PERF_EVENT_IOC_DISABLE of an event with an area */
	__u64 single_stops;	/* stops of one event (disable, close) */
	__u64 context_stops;	/* stops of a whole context (schedule-out) */
	__u64 snapshot_areas;	/* AUX areas set up read-only (overwrite mode) */
	__u64 normal_areas;	/* AUX areas set up writable */
	__u64 regions_dropped;	/* PERF_RECORD_AUX the full ring did not take */
	__u64 lost_records;	/* PERF_RECORD_LOST the kernel wrote */
	__u64 itrace_starts;	/* PERF_RECORD_ITRACE_START the kernel wrote */
	__u64 free_run_records;	/* written by the free-running unit */
	__u64 regions_hidden;	/* regions with records whose PERF_RECORD_AUX reached the ring,
				   announced before a drop no reader could place */
	__u64 filtered;		/* samples the event's type or latency filter discarded */
};

/* arg: samples; returns those taken (written, or discarded by the event's filters). */
#define SPE_STANDIN_IOC_WRITE	_IO('S', 1)
#define SPE_STANDIN_IOC_LOSE	_IO('S', 2)	/* half a record (one the filters keep), then data loss */
#define SPE_STANDIN_IOC_COLLIDE	_IO('S', 3)	/* reported at the next limit */
#define SPE_STANDIN_IOC_COUNTS	_IOR('S', 4, struct spe_standin_counts)
#define SPE_STANDIN_IOC_RESET	_IO('S', 5)	/* forget the truth; EBUSY while areas exist */
/* arg: records each CPU's unit writes every millisecond while an event runs there; 0 stops. */
#define SPE_STANDIN_IOC_FREE_RUN	_IO('S', 7)
/* Lets the truth see the ring, to tell dropped PERF_RECORD_AUX and written PERF_RECORD_LOST. */
#define SPE_STANDIN_IOC_RING	_IOW('S', 6, struct spe_standin_ring)
/*
 * arg: how many instruction addresses the samples go round, as a program's hot code gives a
 * sampling unit a few thousand; 0, the default and after a reset: every sample has an address
 * of its own, so that a test can tell records apart by it.
 */
#define SPE_STANDIN_IOC_TEXT	_IO('S', 8)
#define SPE_STANDIN_MAX_TEXT	(1u << 20)

#endif

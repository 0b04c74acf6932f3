/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The operations the stand-in SPE unit samples, as a Neoverse core records them: the unit's
 * module writes their records, and the simulated host of the native tests writes the same mix.
 * A function of the sample's number alone, so every run writes the same.
 */
#ifndef SPE_STANDIN_MIX_H
#define SPE_STANDIN_MIX_H

#include <linux/types.h>
#ifdef __KERNEL__
#include <linux/string.h>
#else
#include <string.h>
#endif

#include "spe_standin_uapi.h"

#define SPE_STANDIN_TEXT_BASE	0x0000aaaad0400000ull	/* sample n's PC: base + 4 n */
#define SPE_STANDIN_DATA_BASE	0x0000ffff9c000000ull
#define SPE_STANDIN_DATA_TAG	(0x2aull << 56)	/* a top-byte tag, as TBI lets user space set */
#define SPE_STANDIN_PHYS_BASE	0x0000000880000000ull

static const __u32 spe_standin_event_patterns[8] = {
	0, 1u << 3, 1u << 5, 1u << 7, 1u << 9, 1u << 17, 1u << 18, (1u << 3) | (1u << 9),
};

/*
 * Where the loads are served from, in the data-source values Neoverse N1, N2, V1 and V2
 * share, with the cycles each adds to a load's total latency.
 */
static const struct {
	__u8 source;
	__u16 cycles;
} spe_standin_sources[8] = {
	{ 0x0, 4 },	/* L1D */
	{ 0x8, 11 },	/* L2 */
	{ 0x9, 38 },	/* a peer core */
	{ 0xa, 45 },	/* the local cluster */
	{ 0xb, 70 },	/* the system cache */
	{ 0xc, 110 },	/* a peer cluster */
	{ 0xd, 420 },	/* remote */
	{ 0xe, 230 },	/* DRAM */
};

/*
 * Sample seq: of every eight, one load and one store with total, issue and translation
 * latency and the data address (a load also with its data source; both with the physical
 * address when physical), one branch with total and issue latency, and five others, a third of
 * them with a total latency. The classes and the data sources move on each block of eight, so
 * each class meets every event pattern; far loads now and then saturate a 12-bit counter, and
 * some counters are written with the extended header. Fills the record's content only.
 */
static inline void spe_standin_operation(__u64 seq, int physical, struct spe_standin_record *op)
{
	__u64 block = seq / 8;
	__u32 kind = (__u32)((seq + block) % 8);

	memset(op, 0, sizeof(*op));
	op->pc = SPE_STANDIN_TEXT_BASE + 4 * seq;
	op->events = spe_standin_event_patterns[seq % 8];
	op->has = SPE_STANDIN_HAS_OP;
	if (kind == 1 || kind == 5) {
		int store = kind == 5;
		__u32 level = (__u32)(block % 8);

		op->op_class = SPE_STANDIN_OP_LOAD_STORE;
		/* General-purpose registers, or now and then SIMD&FP; bit 0 a store. */
		op->op_subclass = (__u8)((block % 4 == 2 ? 0x04 : 0x00) | (store ? 0x01 : 0x00));
		op->issue_latency = (__u16)(1 + seq % 7);
		op->translation_latency = (__u16)(1 + block % 5);
		op->total_latency = (__u16)(op->issue_latency + op->translation_latency + seq % 11 +
					    (store ? 2 : spe_standin_sources[level].cycles));
		if (block % 16 == 14)
			op->total_latency = SPE_STANDIN_LATENCY_SATURATED;
		if (block % 32 == 23) {
			op->issue_latency = SPE_STANDIN_LATENCY_SATURATED;
			op->total_latency = SPE_STANDIN_LATENCY_SATURATED;
		}
		op->has |= SPE_STANDIN_HAS_TOTAL | SPE_STANDIN_HAS_ISSUE |
			   SPE_STANDIN_HAS_TRANSLATION | SPE_STANDIN_HAS_DATA_VA;
		if (block % 3 == 1)
			op->extended |= SPE_STANDIN_EXT_TOTAL;
		if (block % 5 == 3)
			op->extended |= SPE_STANDIN_EXT_ISSUE | SPE_STANDIN_EXT_TRANSLATION;
		op->data_va = SPE_STANDIN_DATA_BASE + 8 * (seq % 0x40000);
		if (block % 4 == 3)
			op->data_va |= SPE_STANDIN_DATA_TAG;
		if (!store) {
			op->data_source = spe_standin_sources[level].source;
			op->has |= SPE_STANDIN_HAS_DATA_SOURCE;
		}
		if (physical) {
			op->data_pa = SPE_STANDIN_PHYS_BASE + (op->data_va & 0xfffffffull);
			op->has |= SPE_STANDIN_HAS_DATA_PA;
		}
	} else if (kind == 3) {
		op->op_class = SPE_STANDIN_OP_BRANCH;
		op->op_subclass = (__u8)(seq & 1);	/* conditional */
		op->issue_latency = 1;
		op->total_latency = (__u16)(1 + seq % 9);
		op->has |= SPE_STANDIN_HAS_TOTAL | SPE_STANDIN_HAS_ISSUE;
	} else {
		op->op_class = SPE_STANDIN_OP_OTHER;
		if (seq % 3 == 0) {
			op->total_latency = (__u8)seq;
			op->has |= SPE_STANDIN_HAS_TOTAL;
		}
	}
}

#endif

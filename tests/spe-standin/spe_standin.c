// SPDX-License-Identifier: GPL-2.0
/*
 * A stand-in SPE unit for the test machine, which has no profiling extension: it registers
 * a PMU named arm_spe_0 that the kernel's perf core drives as it drives the real SPE driver
 * (sysfs attributes, event_init refusals, AUX set-up, snapshot and normal buffer handling),
 * and an SPE unit that writes records into the AUX area, but only when a thread of the
 * profiled process asks for them through /dev/spe_standin while its event runs on that CPU.
 * Its records carry what a Neoverse core's do (operation type, latency counters, data source
 * and data addresses), and its type and latency filters discard samples as the hardware's do.
 * Loaded with units=2 it registers arm_spe_0 for CPU 0 and arm_spe_1 for CPU 1, as the driver
 * registers one PMU per group of CPUs that share an SPE implementation.
 *
 * It also keeps the ground truth a test compares a reader against: every record written and
 * what became of it, judged at each moment the reader has the event disabled through its
 * descriptor (PERF_EVENT_IOC_DISABLE), when nothing can be written until it enables it again.
 *
 * A test fixture only: never installed.
 */
#include <linux/cpumask.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/hrtimer.h>
#include <linux/irq_work.h>
#include <linux/kprobes.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/perf_event.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <asm/sysreg.h>

#include "spe_standin_uapi.h"
#include "spe_standin_mix.h"

#define STANDIN_MAX_RECORD	64	/* PMSIDR_EL1.MaxSize as a Neoverse N1 reports it */
#define STANDIN_MIN_PERIOD	256	/* PMSIDR_EL1.Interval 0 */
#define STANDIN_COUNT_SIZE	12
#define STANDIN_EL0_NS		(0x80ull << 56)
#define STANDIN_PA_NS		(1ull << 63)
/* The driver's branch_filter, load_filter and store_filter (config), min_latency (config2). */
#define STANDIN_TYPE_FILTERS	(BIT_ULL(32) | BIT_ULL(33) | BIT_ULL(34))
#define STANDIN_MIN_LATENCY	GENMASK_ULL(11, 0)
/* Two CPUs at 64 records a millisecond for a few seconds, and a schedule-in every few µs. */
#define STANDIN_MAX_RECORDS	(1 << 20)
#define STANDIN_MAX_REGIONS	(1 << 18)
#define STANDIN_NO_RECORD	U32_MAX

/* The flexible bit of a context's is_active: cleared before a whole context is scheduled out. */
#define STANDIN_CTX_FLEXIBLE	0x1

struct standin_buf {
	struct list_head node;
	struct perf_event *owner;	/* the event whose descriptor mapped the area */
	void *base;
	int nr_pages;
	u64 size;
	bool snapshot;
	u64 abs;			/* bytes written into the area so far, padding included */
	u32 unsettled;			/* no region of this area before it is still to settle */
	/* The event's ring, when a test named it, and how far the truth has looked at it. */
	struct page **ring_pages;
	int ring_nr_pages;
	struct perf_event_mmap_page *ring;
	u64 ring_seen;
};

struct standin_cpu {
	struct perf_output_handle handle;
	struct perf_event *event;	/* the event started on this CPU */
	struct standin_buf *buf;	/* its area while an output is open */
	u64 ptr;			/* write position in the area, as PMBPTR */
	u64 limit;			/* 0: the buffer is disabled, as PMBLIMITR.E clear */
	bool collision;			/* PMBSR.COLL: reported with the next management event */
	int region;			/* the region of the open output, or -1 */
	struct hrtimer timer;		/* the free-running unit */
};

/*
 * The records of a region are a chain through standin_record_next: while both CPUs write,
 * the global list interleaves their regions' records.
 */
struct standin_region {
	struct standin_buf *buf;	/* NULL once settled or when the area is gone */
	u64 start;			/* absolute position of its first byte */
	u32 first;			/* its first and last record */
	u32 last;
	u32 count;
	bool ended;
	bool announced;			/* its PERF_RECORD_AUX is in the ring the test named */
};

/* One registered PMU and the CPUs it serves (its cpumask). */
struct standin_unit {
	struct pmu pmu;
	cpumask_t cpus;
	char name[16];
	bool registered;
};

#define STANDIN_MAX_UNITS	2
static struct standin_unit standin_units[STANDIN_MAX_UNITS];
static unsigned int units = 1;
module_param(units, uint, 0444);
MODULE_PARM_DESC(units, "1: arm_spe_0 serves every CPU; 2: arm_spe_0 serves CPU 0, arm_spe_1 CPU 1");

/* The unit's filters, as PMSIDR_EL1.FT and FL report them; a test may take either away. */
static bool type_filter = true;
module_param(type_filter, bool, 0644);
MODULE_PARM_DESC(type_filter, "N: no operation-type filter, so load_filter, store_filter and branch_filter are refused");
static bool latency_filter = true;
module_param(latency_filter, bool, 0644);
MODULE_PARM_DESC(latency_filter, "N: no latency filter, so min_latency is refused");

static DEFINE_PER_CPU(struct standin_cpu, standin_cpus);
static DEFINE_RAW_SPINLOCK(standin_lock);
static LIST_HEAD(standin_bufs);
static struct spe_standin_record *standin_records;
static u32 *standin_record_next;	/* the next record of the same region */
static struct standin_region *standin_regions;
static u32 standin_nr_records, standin_nr_regions;
static u64 standin_next_pc;
static u32 standin_text;		/* addresses the samples go round; 0: one each */
static struct spe_standin_counts standin_counts;
static u32 standin_free_run;		/* records per tick of the free-running unit */
#define STANDIN_TICK_NS		NSEC_PER_MSEC

/* --- sysfs: the driver's format fields, cpumask and caps. */

PMU_FORMAT_ATTR(ts_enable, "config:0");
PMU_FORMAT_ATTR(pa_enable, "config:1");
PMU_FORMAT_ATTR(pct_enable, "config:2");
PMU_FORMAT_ATTR(jitter, "config:16");
PMU_FORMAT_ATTR(branch_filter, "config:32");
PMU_FORMAT_ATTR(load_filter, "config:33");
PMU_FORMAT_ATTR(store_filter, "config:34");
PMU_FORMAT_ATTR(event_filter, "config1:0-63");
PMU_FORMAT_ATTR(min_latency, "config2:0-11");

static struct attribute *standin_format_attrs[] = {
	&format_attr_ts_enable.attr,
	&format_attr_pa_enable.attr,
	&format_attr_pct_enable.attr,
	&format_attr_jitter.attr,
	&format_attr_branch_filter.attr,
	&format_attr_load_filter.attr,
	&format_attr_store_filter.attr,
	&format_attr_event_filter.attr,
	&format_attr_min_latency.attr,
	NULL,
};

static const struct attribute_group standin_format_group = {
	.name = "format",
	.attrs = standin_format_attrs,
};

/* The unit of a PMU, or NULL when the PMU is not one of ours. */
static struct standin_unit *standin_unit_of(struct pmu *pmu)
{
	unsigned int i;

	for (i = 0; i < STANDIN_MAX_UNITS; ++i) {
		if (pmu == &standin_units[i].pmu)
			return &standin_units[i];
	}
	return NULL;
}

static ssize_t cpumask_show(struct device *dev, struct device_attribute *attr, char *page)
{
	struct standin_unit *unit = standin_unit_of(dev_get_drvdata(dev));

	return cpumap_print_to_pagebuf(true, page, unit ? &unit->cpus : cpu_none_mask);
}
static DEVICE_ATTR_RO(cpumask);

static struct attribute *standin_attrs[] = {
	&dev_attr_cpumask.attr,
	NULL,
};

static const struct attribute_group standin_group = {
	.attrs = standin_attrs,
};

#define STANDIN_CAP(_name, _value)						\
	static ssize_t _name##_show(struct device *dev,				\
				    struct device_attribute *attr, char *page)	\
	{									\
		return sysfs_emit(page, "%u\n", _value);			\
	}									\
	static DEVICE_ATTR_RO(_name)

STANDIN_CAP(arch_inst, 0);
STANDIN_CAP(ernd, 0);
STANDIN_CAP(count_size, STANDIN_COUNT_SIZE);
STANDIN_CAP(min_interval, STANDIN_MIN_PERIOD);

static struct attribute *standin_cap_attrs[] = {
	&dev_attr_arch_inst.attr,
	&dev_attr_ernd.attr,
	&dev_attr_count_size.attr,
	&dev_attr_min_interval.attr,
	NULL,
};

static const struct attribute_group standin_cap_group = {
	.name = "caps",
	.attrs = standin_cap_attrs,
};

static const struct attribute_group *standin_attr_groups[] = {
	&standin_group,
	&standin_cap_group,
	&standin_format_group,
	NULL,
};

/* --- Ground truth. Everything below runs under standin_lock. */

/* A region leaves the truth's open list with its records' fates decided. */
static void standin_settle(struct standin_region *region, u8 fate)
{
	u32 i, n;

	for (i = region->first, n = 0; n < region->count; i = standin_record_next[i], ++n) {
		if (standin_records[i].fate != SPE_STANDIN_CUT)
			standin_records[i].fate = fate;
	}
	if (fate == SPE_STANDIN_HIDDEN && region->announced && region->count)
		++standin_counts.regions_hidden;
	region->buf = NULL;
}

/* Moves the area's first region still to settle past those settled since. */
static void standin_skip_settled(struct standin_buf *buf)
{
	u32 i = min(buf->unsettled, standin_nr_regions);

	while (i < standin_nr_regions && standin_regions[i].buf != buf)
		++i;
	buf->unsettled = i;
}

/*
 * The reader has the event disabled: nothing is written into the area until it enables it,
 * so every ended region of the area is read as it stands now: intact while the hardware has
 * not come round to its first byte.
 */
static void standin_read_point(struct standin_buf *buf)
{
	u32 i;

	for (i = buf->unsettled; i < standin_nr_regions; ++i) {
		struct standin_region *region = &standin_regions[i];

		if (region->buf != buf || !region->ended)
			continue;
		if (buf->abs - region->start <= buf->size) {
			standin_settle(region, SPE_STANDIN_READABLE);
		} else {
			standin_settle(region, SPE_STANDIN_OVERWRITTEN);
			++standin_counts.regions_overwritten;
		}
	}
	standin_skip_settled(buf);
	++standin_counts.read_points;
}

/*
 * A reader cannot place a drop the ring has not reported, nor the PERF_RECORD_LOST that
 * reports it among the regions before it: none of the area's regions announced before it
 * can be vouched for.
 */
static void standin_hide_before(struct standin_buf *buf, int upto)
{
	int i;

	upto = min_t(int, upto, standin_nr_regions);
	for (i = buf->unsettled; i < upto; ++i) {
		if (standin_regions[i].buf == buf && standin_regions[i].ended)
			standin_settle(&standin_regions[i], SPE_STANDIN_HIDDEN);
	}
	standin_skip_settled(buf);
}

/*
 * Reads the records the kernel appended to the ring since the last look: a PERF_RECORD_LOST
 * among them reports drops that no reader can place, so the regions before it (up to the
 * region numbered upto) cannot be vouched for. Records are 8-byte aligned, so no header
 * straddles the end of the data area.
 */
static void standin_scan_ring(struct standin_buf *buf, int upto)
{
	struct perf_event_mmap_page *page = buf->ring;
	u64 head, size;
	u8 *data;

	if (!page)
		return;
	head = READ_ONCE(page->data_head);
	size = page->data_size;
	data = (u8 *)page + page->data_offset;
	while (buf->ring_seen < head) {
		struct perf_event_header *header = (void *)(data + buf->ring_seen % size);

		if (header->size < sizeof(*header))
			break;
		if (header->type == PERF_RECORD_LOST) {
			++standin_counts.lost_records;
			standin_hide_before(buf, upto);
		} else if (header->type == PERF_RECORD_ITRACE_START) {
			++standin_counts.itrace_starts;
		}
		buf->ring_seen += header->size;
	}
	buf->ring_seen = head;
}

/* Regions of an area that goes away can no longer be read. */
static void standin_forget(struct standin_buf *buf)
{
	u32 i;

	for (i = buf->unsettled; i < standin_nr_regions; ++i) {
		if (standin_regions[i].buf == buf)
			standin_settle(&standin_regions[i], SPE_STANDIN_UNREAD);
	}
}

/* --- The driver's buffer handling. */

static void standin_advance(struct standin_cpu *sc, u64 bytes)
{
	sc->ptr += bytes;
	sc->buf->abs += bytes;
}

/* Zero padding at the handle's head; in normal mode the head moves past it. */
static void standin_pad(struct standin_cpu *sc, u64 len)
{
	struct standin_buf *buf = sc->buf;
	u64 head = sc->handle.head % buf->size;

	memset(buf->base + head, 0, len);
	buf->abs += len;
	standin_counts.padding_bytes += len;
	if (!buf->snapshot)
		perf_aux_output_skip(&sc->handle, len);
}

/*
 * Snapshot mode: the limit is the half of the area the head is in, or its end; within one
 * maximum record of it, pad up to it and take the next half.
 */
static u64 standin_snapshot_limit(struct standin_cpu *sc)
{
	struct standin_buf *buf = sc->buf;
	u64 head = sc->handle.head % buf->size;
	u64 limit = buf->size;

	if (head < limit / 2)
		limit /= 2;
	if (limit - head < STANDIN_MAX_RECORD) {
		standin_pad(sc, limit - head);
		sc->handle.head = limit % buf->size;
		limit = buf->size / 2 + sc->handle.head;
	}
	return limit;
}

/*
 * Normal mode: never past the reader's tail (rounded down to a page) nor far past a pending
 * wakeup; no room at all ends the output as truncated.
 */
static u64 standin_normal_limit_once(struct standin_cpu *sc)
{
	struct perf_output_handle *handle = &sc->handle;
	struct standin_buf *buf = sc->buf;
	u64 head, tail, wakeup, limit = buf->size;

	if (!handle->size)
		goto no_space;
	head = handle->head % buf->size;
	tail = (handle->head + handle->size) % buf->size;
	wakeup = handle->wakeup % buf->size;
	if (head < tail)
		limit = round_down(tail, PAGE_SIZE);
	if ((handle->wakeup - handle->head) < handle->size && head <= wakeup)
		limit = min(limit, round_up(wakeup, PAGE_SIZE));
	if (limit > head)
		return limit;
	standin_pad(sc, handle->size);
no_space:
	perf_aux_output_flag(handle, PERF_AUX_FLAG_TRUNCATED);
	perf_aux_output_end(handle, 0);
	return 0;
}

static u64 standin_normal_limit(struct standin_cpu *sc)
{
	u64 limit = standin_normal_limit_once(sc);
	u64 head;

	if (!limit)
		return 0;
	head = sc->handle.head % sc->buf->size;
	if (limit - head < STANDIN_MAX_RECORD) {
		standin_pad(sc, limit - head);
		limit = standin_normal_limit_once(sc);
	}
	return limit;
}

static void standin_output_begin(struct standin_cpu *sc, struct perf_event *event)
{
	struct standin_buf *buf = perf_aux_output_begin(&sc->handle, event);
	struct standin_region *region;

	sc->limit = 0;
	sc->region = -1;
	if (!buf) {
		event->hw.state |= PERF_HES_STOPPED;
		sc->buf = NULL;
		return;
	}
	sc->buf = buf;
	standin_scan_ring(buf, standin_nr_regions);	/* a schedule-in writes ITRACE_START */
	sc->limit = buf->snapshot ? standin_snapshot_limit(sc) : standin_normal_limit(sc);
	if (!sc->limit) {
		sc->buf = NULL;
		return;
	}
	sc->ptr = sc->handle.head % buf->size;
	if (standin_nr_regions < STANDIN_MAX_REGIONS) {
		region = &standin_regions[standin_nr_regions];
		region->buf = buf;
		region->start = buf->abs;
		region->first = STANDIN_NO_RECORD;
		region->last = STANDIN_NO_RECORD;
		region->count = 0;
		region->ended = false;
		region->announced = false;
		/* An empty region given up may have left this number to the next one. */
		buf->unsettled = min(buf->unsettled, standin_nr_regions);
		sc->region = standin_nr_regions++;
	}
}

/* Ends the output with the bytes written since it began. */
static void standin_output_end(struct standin_cpu *sc)
{
	struct standin_buf *buf = sc->buf;
	u64 size = sc->ptr - sc->handle.head % buf->size;
	u64 head;
	bool announce;

	if (buf->snapshot)
		sc->handle.head = sc->ptr;
	if (sc->region >= 0) {
		struct standin_region *region = &standin_regions[sc->region];

		region->ended = true;
		/* Nothing to read: no need to remember it. */
		if (!region->count && sc->region == standin_nr_regions - 1)
			--standin_nr_regions;
	}
	if (sc->handle.aux_flags & PERF_AUX_FLAG_COLLISION)
		++standin_counts.collisions;
	if (sc->handle.aux_flags & PERF_AUX_FLAG_TRUNCATED)
		++standin_counts.truncations;
	announce = size || (sc->handle.aux_flags & ~(u64)PERF_AUX_FLAG_OVERWRITE);
	standin_scan_ring(buf, standin_nr_regions);	/* what the kernel wrote meanwhile */
	head = buf->ring ? READ_ONCE(buf->ring->data_head) : 0;
	perf_aux_output_end(&sc->handle, size);
	++standin_counts.outputs_ended;
	if (buf->ring && announce && READ_ONCE(buf->ring->data_head) == head) {
		++standin_counts.regions_dropped;
		standin_hide_before(buf, sc->region >= 0 ? sc->region + 1 : standin_nr_regions);
	} else if (buf->ring && announce && sc->region >= 0 && sc->region < standin_nr_regions) {
		standin_regions[sc->region].announced = true;
	}
	standin_scan_ring(buf, sc->region >= 0 ? sc->region : standin_nr_regions);
	sc->buf = NULL;
	sc->region = -1;
	sc->limit = 0;
}

/*
 * The buffer-management interrupt: the output ends at the limit (with a pending collision,
 * and TRUNCATED | PARTIAL when data was lost) and begins again unless data was lost. The
 * kernel then disables the event that lost data, once interrupts are enabled again.
 */
static void standin_management_event(struct standin_cpu *sc, bool data_lost)
{
	struct perf_event *event = sc->handle.event;

	if (data_lost)
		perf_aux_output_flag(&sc->handle, PERF_AUX_FLAG_TRUNCATED | PERF_AUX_FLAG_PARTIAL);
	if (sc->collision)
		perf_aux_output_flag(&sc->handle, PERF_AUX_FLAG_COLLISION);
	sc->collision = false;
	standin_output_end(sc);
	if (!data_lost)
		standin_output_begin(sc, event);
}

/* --- The PMU. */

static int standin_event_init(struct perf_event *event)
{
	struct perf_event_attr *attr = &event->attr;
	struct standin_unit *unit = standin_unit_of(event->pmu);

	if (attr->type != event->pmu->type)
		return -ENOENT;
	/* Another unit serves that CPU. */
	if (event->cpu >= 0 && !cpumask_test_cpu(event->cpu, &unit->cpus))
		return -ENOENT;
	if (attr->config1 & SYS_PMSEVFR_EL1_RES0_8_3)
		return -EOPNOTSUPP;
	if (attr->exclude_idle)
		return -EOPNOTSUPP;
	if (attr->freq)
		return -EINVAL;
	/* A filter the unit lacks (PMSIDR_EL1.FT, FL clear) is refused; the event filter it has. */
	if ((attr->config & STANDIN_TYPE_FILTERS) && !READ_ONCE(type_filter))
		return -EOPNOTSUPP;
	if ((attr->config2 & STANDIN_MIN_LATENCY) && !READ_ONCE(latency_filter))
		return -EOPNOTSUPP;
	/* The physical address and the physical timestamp only for a perfmon-capable opener. */
	if (!perfmon_capable() && (attr->config & (BIT_ULL(1) | BIT_ULL(2))))
		return -EACCES;
	return 0;
}

static void standin_start(struct perf_event *event, int flags)
{
	struct standin_cpu *sc = this_cpu_ptr(&standin_cpus);
	unsigned long irqflags;

	raw_spin_lock_irqsave(&standin_lock, irqflags);
	event->hw.state = 0;
	standin_output_begin(sc, event);
	sc->event = event->hw.state ? NULL : event;
	raw_spin_unlock_irqrestore(&standin_lock, irqflags);
}

static void standin_stop(struct perf_event *event, int flags)
{
	struct standin_cpu *sc = this_cpu_ptr(&standin_cpus);
	unsigned long irqflags;

	if (event->hw.state & PERF_HES_STOPPED)
		return;
	raw_spin_lock_irqsave(&standin_lock, irqflags);
	sc->limit = 0;	/* profiling and the buffer are off */
	if ((flags & PERF_EF_UPDATE) && perf_get_aux(&sc->handle) && sc->buf) {
		/* No management event is pending here, so a collision stays in PMBSR. */
		standin_output_end(sc);
	}
	if (event->ctx && (event->ctx->is_active & STANDIN_CTX_FLEXIBLE))
		++standin_counts.single_stops;
	else
		++standin_counts.context_stops;
	sc->event = NULL;
	event->hw.state |= PERF_HES_STOPPED | PERF_HES_UPTODATE;
	raw_spin_unlock_irqrestore(&standin_lock, irqflags);
}

static int standin_add(struct perf_event *event, int flags)
{
	struct standin_unit *unit = standin_unit_of(event->pmu);
	int cpu = event->cpu == -1 ? smp_processor_id() : event->cpu;

	/* A task event of any CPU is scheduled in only where this unit serves. */
	if (!cpumask_test_cpu(cpu, &unit->cpus))
		return -ENOENT;
	event->hw.state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
	if (flags & PERF_EF_START) {
		standin_start(event, PERF_EF_RELOAD);
		if (event->hw.state & PERF_HES_STOPPED)
			return -EINVAL;
	}
	return 0;
}

static void standin_del(struct perf_event *event, int flags)
{
	standin_stop(event, PERF_EF_UPDATE);
}

static void standin_read(struct perf_event *event)
{
}

static void *standin_setup_aux(struct perf_event *event, void **pages, int nr_pages,
			       bool snapshot)
{
	struct standin_buf *buf;
	struct page **list;
	unsigned long irqflags;
	int i;

	if (nr_pages < 2 || (snapshot && (nr_pages & 1)))
		return NULL;
	buf = kzalloc(sizeof(*buf), GFP_KERNEL);
	list = kcalloc(nr_pages, sizeof(*list), GFP_KERNEL);
	if (!buf || !list)
		goto fail;
	for (i = 0; i < nr_pages; ++i)
		list[i] = virt_to_page(pages[i]);
	buf->base = vmap(list, nr_pages, VM_MAP, PAGE_KERNEL);
	if (!buf->base)
		goto fail;
	kfree(list);
	buf->owner = event;
	buf->nr_pages = nr_pages;
	buf->size = (u64)nr_pages << PAGE_SHIFT;
	buf->snapshot = snapshot;
	raw_spin_lock_irqsave(&standin_lock, irqflags);
	list_add(&buf->node, &standin_bufs);
	if (snapshot)
		++standin_counts.snapshot_areas;
	else
		++standin_counts.normal_areas;
	raw_spin_unlock_irqrestore(&standin_lock, irqflags);
	return buf;
fail:
	kfree(list);
	kfree(buf);
	return NULL;
}

static void standin_free_aux(void *aux)
{
	struct standin_buf *buf = aux;
	unsigned long irqflags;

	raw_spin_lock_irqsave(&standin_lock, irqflags);
	standin_forget(buf);
	list_del(&buf->node);
	raw_spin_unlock_irqrestore(&standin_lock, irqflags);
	if (buf->ring_pages) {
		vunmap(buf->ring);
		unpin_user_pages(buf->ring_pages, buf->ring_nr_pages);
		kfree(buf->ring_pages);
	}
	vunmap(buf->base);
	kfree(buf);
}

static const struct pmu standin_pmu_template = {
	.module = THIS_MODULE,
	.capabilities = PERF_PMU_CAP_EXCLUSIVE | PERF_PMU_CAP_ITRACE,
	.attr_groups = standin_attr_groups,
	.task_ctx_nr = perf_sw_context,
	.event_init = standin_event_init,
	.add = standin_add,
	.del = standin_del,
	.start = standin_start,
	.stop = standin_stop,
	.read = standin_read,
	.setup_aux = standin_setup_aux,
	.free_aux = standin_free_aux,
};

/* --- The SPE unit: records on request of the thread whose event runs on this CPU. */

/*
 * What the hardware's filters let through (PMSFCR_EL1 as the driver sets it from the event):
 * with any type bit set, only the selected types; with a minimum latency, only records whose
 * total latency reaches it.
 */
static bool standin_filter_keeps(const struct perf_event_attr *attr,
				 const struct spe_standin_record *op)
{
	bool memory = op->op_class == SPE_STANDIN_OP_LOAD_STORE;
	bool store = memory && (op->op_subclass & 1);
	u64 min_latency = attr->config2 & STANDIN_MIN_LATENCY;

	if ((attr->config & STANDIN_TYPE_FILTERS) &&
	    !(((attr->config & BIT_ULL(32)) && op->op_class == SPE_STANDIN_OP_BRANCH) ||
	      ((attr->config & BIT_ULL(33)) && memory && !store) ||
	      ((attr->config & BIT_ULL(34)) && store)))
		return false;
	if (min_latency && (!(op->has & SPE_STANDIN_HAS_TOTAL) || op->total_latency < min_latency))
		return false;
	return true;
}

static void standin_put64(u8 *p, u64 value)
{
	int i;

	for (i = 0; i < 8; ++i)
		p[i] = (u8)(value >> (8 * i));
}

/* A Counter packet: the short header, or the extended one that can name indexes up to 31. */
static u32 standin_put_counter(u8 *out, u32 index, u16 value, bool extended)
{
	u32 n = 0;

	if (extended)
		out[n++] = 0x20 | ((index >> 3) & 3);
	out[n++] = 0x98 | (index & 7);
	out[n++] = (u8)value;
	out[n++] = (u8)(value >> 8);
	return n;
}

/*
 * One record in a Neoverse core's order: PC, operation type, events, issue and total latency,
 * data address, translation latency, physical address, data source; closed by End or by a
 * timestamp. At most 57 bytes, within the maximum record.
 */
static u32 standin_make_record(u8 *out, const struct spe_standin_record *op, bool timestamp)
{
	u32 n = 0;

	out[n++] = 0xB0;
	standin_put64(out + n, op->pc | STANDIN_EL0_NS);
	n += 8;
	out[n++] = 0x48 | op->op_class;
	out[n++] = op->op_subclass;
	out[n++] = 0x62;
	out[n++] = (u8)op->events;
	out[n++] = (u8)(op->events >> 8);
	out[n++] = (u8)(op->events >> 16);
	out[n++] = (u8)(op->events >> 24);
	if (op->has & SPE_STANDIN_HAS_ISSUE)
		n += standin_put_counter(out + n, 1, op->issue_latency,
					 op->extended & SPE_STANDIN_EXT_ISSUE);
	if (op->has & SPE_STANDIN_HAS_TOTAL)
		n += standin_put_counter(out + n, 0, op->total_latency,
					 op->extended & SPE_STANDIN_EXT_TOTAL);
	if (op->has & SPE_STANDIN_HAS_DATA_VA) {
		out[n++] = 0xB2;
		standin_put64(out + n, op->data_va);
		n += 8;
	}
	if (op->has & SPE_STANDIN_HAS_TRANSLATION)
		n += standin_put_counter(out + n, 2, op->translation_latency,
					 op->extended & SPE_STANDIN_EXT_TRANSLATION);
	if (op->has & SPE_STANDIN_HAS_DATA_PA) {
		out[n++] = 0xB3;
		standin_put64(out + n, op->data_pa | STANDIN_PA_NS);
		n += 8;
	}
	if (op->has & SPE_STANDIN_HAS_DATA_SOURCE) {
		out[n++] = 0x43;
		out[n++] = op->data_source;
	}
	if (timestamp) {
		out[n++] = 0x71;
		standin_put64(out + n, ktime_get_ns());
		n += 8;
	} else {
		out[n++] = 0x01;
	}
	return n;
}

/* The event on this CPU runs for the calling thread and its buffer is on. */
static bool standin_active(struct standin_cpu *sc)
{
	return sc->event && sc->limit && sc->buf && perf_get_aux(&sc->handle) &&
	       sc->event->ctx && READ_ONCE(sc->event->ctx->task) == current;
}

/* Appends a sample to the truth, for the thread and unit it was taken for. */
static struct spe_standin_record *standin_note(struct standin_cpu *sc,
					       const struct spe_standin_record *op, u8 fate)
{
	struct spe_standin_record *rec = &standin_records[standin_nr_records];

	*rec = *op;
	rec->cpu = smp_processor_id();
	rec->unit = standin_unit_of(sc->event->pmu) - standin_units;
	rec->fate = fate;
	rec->tid = current->pid;
	rec->tgid = current->tgid;
	standin_record_next[standin_nr_records] = STANDIN_NO_RECORD;
	++standin_nr_records;
	return rec;
}

/*
 * Takes one sample: writes its record (keep bytes of it when data is lost), or, when the
 * event's filters discard it, only notes it in the truth. Data loss cuts the next record the
 * filters keep. False when the unit is off.
 */
static bool standin_write_one(struct standin_cpu *sc, bool lose)
{
	u8 bytes[STANDIN_MAX_RECORD];
	struct spe_standin_record op;
	const struct perf_event_attr *attr;
	u32 len, keep, tries;

	for (tries = 0;; ++tries) {
		if (!standin_active(sc) || standin_nr_records >= STANDIN_MAX_RECORDS ||
		    tries > 4096) {
			++standin_counts.refused;
			return false;
		}
		attr = &sc->event->attr;
		spe_standin_operation(standin_next_pc, attr->config & BIT_ULL(1), &op);
		if (standin_text)
			op.pc = SPE_STANDIN_TEXT_BASE + 4 * (standin_next_pc % standin_text);
		if (standin_filter_keeps(attr, &op))
			break;
		/* The hardware drops a filtered sample before it writes anything. */
		++standin_next_pc;
		standin_note(sc, &op, SPE_STANDIN_FILTERED);
		++standin_counts.filtered;
		if (!lose)
			return true;
	}
	len = standin_make_record(bytes, &op, attr->config & 1);
	if (sc->ptr + len > sc->limit) {
		standin_management_event(sc, false);
		if (!standin_active(sc)) {
			++standin_counts.refused;
			return false;
		}
	}
	keep = lose ? len / 2 : len;
	memcpy(sc->buf->base + sc->ptr, bytes, keep);
	standin_advance(sc, keep);
	++standin_next_pc;
	op.bytes = len;
	standin_note(sc, &op, lose ? SPE_STANDIN_CUT : SPE_STANDIN_UNREAD);
	if (sc->region >= 0) {
		struct standin_region *region = &standin_regions[sc->region];
		u32 index = standin_nr_records - 1;

		if (region->count)
			standin_record_next[region->last] = index;
		else
			region->first = index;
		region->last = index;
		++region->count;
	}
	++standin_counts.written;
	if (lose)
		standin_management_event(sc, true);
	return true;
}

static long standin_write_records(u32 count, bool lose)
{
	struct standin_cpu *sc;
	unsigned long irqflags;
	long written = 0;

	raw_spin_lock_irqsave(&standin_lock, irqflags);
	sc = this_cpu_ptr(&standin_cpus);
	while (written < count && standin_write_one(sc, lose && written + 1 == count))
		++written;
	raw_spin_unlock_irqrestore(&standin_lock, irqflags);
	/* A truncation's pending disable runs here, from the interrupt work it queued. */
	return written;
}

/*
 * The free-running unit: every tick, a burst of records for whichever thread of the profiled
 * process its event runs for on this CPU (the interrupted one). A tick that comes late (the
 * emulated machine runs hard interrupts late under load, and a long burst delays the next)
 * writes the bursts of the ticks it stands for, up to STANDIN_TICK_CATCH_UP of them, so that
 * the unit writes the rate it was asked for while the event runs.
 */
#define STANDIN_TICK_CATCH_UP	16
static enum hrtimer_restart standin_tick(struct hrtimer *timer)
{
	struct standin_cpu *sc;
	u32 i, burst = READ_ONCE(standin_free_run);
	u64 written, ticks;

	if (!burst)
		return HRTIMER_NORESTART;
	ticks = hrtimer_forward_now(timer, ns_to_ktime(STANDIN_TICK_NS));
	burst *= (u32)clamp_t(u64, ticks, 1, STANDIN_TICK_CATCH_UP);
	raw_spin_lock(&standin_lock);
	sc = this_cpu_ptr(&standin_cpus);
	written = standin_counts.written;
	for (i = 0; i < burst && standin_write_one(sc, false); ++i)
		;
	/* Samples the filters discarded are no records. */
	standin_counts.free_run_records += standin_counts.written - written;
	raw_spin_unlock(&standin_lock);
	return HRTIMER_RESTART;
}

static void standin_start_tick(void *unused)
{
	struct standin_cpu *sc = this_cpu_ptr(&standin_cpus);

	hrtimer_start(&sc->timer, ns_to_ktime(STANDIN_TICK_NS), HRTIMER_MODE_REL_PINNED_HARD);
}

static void standin_set_free_run(u32 burst)
{
	int cpu;

	WRITE_ONCE(standin_free_run, 0);
	for_each_possible_cpu(cpu)
		hrtimer_cancel(&per_cpu(standin_cpus, cpu).timer);
	WRITE_ONCE(standin_free_run, burst);
	if (burst)
		on_each_cpu(standin_start_tick, NULL, 1);
}

/* --- The reader's stops: PERF_EVENT_IOC_DISABLE on an event of this PMU. */

struct standin_ioctl_call {
	struct perf_event *event;
	unsigned int cmd;
};

static int standin_ioctl_entry(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	struct standin_ioctl_call *call = (struct standin_ioctl_call *)ri->data;
	struct file *file = (struct file *)regs->regs[0];

	call->cmd = (unsigned int)regs->regs[1];
	call->event = file ? file->private_data : NULL;
	return 0;
}

static int standin_ioctl_return(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	struct standin_ioctl_call *call = (struct standin_ioctl_call *)ri->data;
	struct standin_buf *buf;
	unsigned long irqflags;

	if (call->cmd != PERF_EVENT_IOC_DISABLE || !call->event ||
	    !standin_unit_of(call->event->pmu) || regs_return_value(regs) != 0)
		return 0;
	raw_spin_lock_irqsave(&standin_lock, irqflags);
	list_for_each_entry(buf, &standin_bufs, node) {
		if (buf->owner == call->event)
			standin_read_point(buf);
	}
	raw_spin_unlock_irqrestore(&standin_lock, irqflags);
	return 0;
}

static struct kretprobe standin_ioctl_probe = {
	.kp.symbol_name = "perf_ioctl",
	.entry_handler = standin_ioctl_entry,
	.handler = standin_ioctl_return,
	.data_size = sizeof(struct standin_ioctl_call),
	.maxactive = 64,
};

/* --- The device. */

static long standin_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct standin_cpu *sc;
	unsigned long irqflags;
	long ret = 0;

	switch (cmd) {
	case SPE_STANDIN_IOC_WRITE:
		return standin_write_records((u32)arg, false);
	case SPE_STANDIN_IOC_LOSE:
		return standin_write_records(1, true);
	case SPE_STANDIN_IOC_COLLIDE:
		raw_spin_lock_irqsave(&standin_lock, irqflags);
		sc = this_cpu_ptr(&standin_cpus);
		if (standin_active(sc))
			sc->collision = true;
		else
			ret = -EAGAIN;
		raw_spin_unlock_irqrestore(&standin_lock, irqflags);
		return ret;
	case SPE_STANDIN_IOC_FREE_RUN:
		standin_set_free_run(min_t(unsigned long, arg, 4096));
		return 0;
	case SPE_STANDIN_IOC_TEXT:
		if (arg > SPE_STANDIN_MAX_TEXT)
			return -EINVAL;
		raw_spin_lock_irqsave(&standin_lock, irqflags);
		standin_text = (u32)arg;
		raw_spin_unlock_irqrestore(&standin_lock, irqflags);
		return 0;
	case SPE_STANDIN_IOC_COUNTS: {
		struct spe_standin_counts counts;

		raw_spin_lock_irqsave(&standin_lock, irqflags);
		counts = standin_counts;
		counts.records = standin_nr_records;
		raw_spin_unlock_irqrestore(&standin_lock, irqflags);
		return copy_to_user((void __user *)arg, &counts, sizeof(counts)) ? -EFAULT : 0;
	}
	case SPE_STANDIN_IOC_RING: {
		struct spe_standin_ring ring;
		struct standin_buf *buf, *found = NULL;
		struct page **pages;
		void *mapped;

		if (copy_from_user(&ring, (void __user *)arg, sizeof(ring)))
			return -EFAULT;
		/* Up to the largest ring an unbounded process maps with a small AUX area. */
		if (ring.pages < 2 || ring.pages > (1 << 16) || (ring.address & ~PAGE_MASK))
			return -EINVAL;
		pages = kcalloc(ring.pages, sizeof(*pages), GFP_KERNEL);
		if (!pages)
			return -ENOMEM;
		if (pin_user_pages_fast(ring.address, ring.pages, 0, pages) != ring.pages) {
			kfree(pages);
			return -EFAULT;
		}
		mapped = vmap(pages, ring.pages, VM_MAP, PAGE_KERNEL_RO);
		raw_spin_lock_irqsave(&standin_lock, irqflags);
		list_for_each_entry(buf, &standin_bufs, node) {
			if (buf->owner->cpu == ring.cpu && !buf->ring_pages)
				found = buf;
		}
		if (found && mapped) {
			found->ring_pages = pages;
			found->ring_nr_pages = ring.pages;
			found->ring = mapped;
			found->ring_seen = READ_ONCE(found->ring->data_head);
		}
		raw_spin_unlock_irqrestore(&standin_lock, irqflags);
		if (!found || !mapped) {
			if (mapped)
				vunmap(mapped);
			unpin_user_pages(pages, ring.pages);
			kfree(pages);
			return mapped ? -ENOENT : -ENOMEM;
		}
		return 0;
	}
	case SPE_STANDIN_IOC_RESET:
		raw_spin_lock_irqsave(&standin_lock, irqflags);
		if (!list_empty(&standin_bufs) || READ_ONCE(standin_free_run)) {
			ret = -EBUSY;
		} else {
			standin_nr_records = 0;
			standin_nr_regions = 0;
			standin_text = 0;
			memset(&standin_counts, 0, sizeof(standin_counts));
		}
		raw_spin_unlock_irqrestore(&standin_lock, irqflags);
		return ret;
	default:
		return -ENOTTY;
	}
}

/* The truth: every record written so far, in order, with its fate. */
static ssize_t standin_dev_read(struct file *file, char __user *out, size_t len, loff_t *pos)
{
	const size_t one = sizeof(struct spe_standin_record);
	struct spe_standin_record *copy;
	unsigned long irqflags;
	size_t first = *pos / one, n;

	if (*pos % one)
		return -EINVAL;
	n = len / one;
	if (!n)
		return 0;
	copy = kvmalloc_array(n, one, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	raw_spin_lock_irqsave(&standin_lock, irqflags);
	if (first >= standin_nr_records)
		n = 0;
	else
		n = min_t(size_t, n, standin_nr_records - first);
	memcpy(copy, standin_records + first, n * one);
	raw_spin_unlock_irqrestore(&standin_lock, irqflags);
	if (copy_to_user(out, copy, n * one)) {
		kvfree(copy);
		return -EFAULT;
	}
	kvfree(copy);
	*pos += n * one;
	return n * one;
}

static const struct file_operations standin_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = standin_dev_ioctl,
	.read = standin_dev_read,
	.llseek = default_llseek,
};

static struct miscdevice standin_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "spe_standin",
	.fops = &standin_fops,
	.mode = 0666,
};

static void standin_unregister_units(void)
{
	unsigned int i;

	for (i = 0; i < STANDIN_MAX_UNITS; ++i) {
		if (standin_units[i].registered)
			perf_pmu_unregister(&standin_units[i].pmu);
		standin_units[i].registered = false;
	}
}

/* One unit for every CPU, or one for each of the first two CPUs. */
static int standin_register_units(void)
{
	unsigned int i;
	int ret;

	if (units < 1 || units > STANDIN_MAX_UNITS || units > num_possible_cpus())
		return -EINVAL;
	for (i = 0; i < units; ++i) {
		struct standin_unit *unit = &standin_units[i];

		unit->pmu = standin_pmu_template;
		if (units == 1)
			cpumask_copy(&unit->cpus, cpu_possible_mask);
		else
			cpumask_copy(&unit->cpus, cpumask_of(i));
		snprintf(unit->name, sizeof(unit->name), "arm_spe_%u", i);
		ret = perf_pmu_register(&unit->pmu, unit->name, -1);
		if (ret)
			return ret;
		unit->registered = true;
	}
	return 0;
}

static int __init standin_init(void)
{
	int ret, cpu;

	for_each_possible_cpu(cpu) {
		hrtimer_init(&per_cpu(standin_cpus, cpu).timer, CLOCK_MONOTONIC,
			     HRTIMER_MODE_REL_PINNED_HARD);
		per_cpu(standin_cpus, cpu).timer.function = standin_tick;
	}

	standin_records = vzalloc(sizeof(*standin_records) * STANDIN_MAX_RECORDS);
	standin_record_next = vzalloc(sizeof(*standin_record_next) * STANDIN_MAX_RECORDS);
	standin_regions = vzalloc(sizeof(*standin_regions) * STANDIN_MAX_REGIONS);
	if (!standin_records || !standin_record_next || !standin_regions) {
		ret = -ENOMEM;
		goto fail_memory;
	}
	ret = register_kretprobe(&standin_ioctl_probe);
	if (ret)
		goto fail_memory;
	ret = misc_register(&standin_dev);
	if (ret)
		goto fail_probe;
	ret = standin_register_units();
	if (ret)
		goto fail_device;
	return 0;

fail_device:
	standin_unregister_units();
	misc_deregister(&standin_dev);
fail_probe:
	unregister_kretprobe(&standin_ioctl_probe);
fail_memory:
	vfree(standin_records);
	vfree(standin_record_next);
	vfree(standin_regions);
	return ret;
}

static void __exit standin_exit(void)
{
	standin_set_free_run(0);
	standin_unregister_units();
	misc_deregister(&standin_dev);
	unregister_kretprobe(&standin_ioctl_probe);
	vfree(standin_records);
	vfree(standin_record_next);
	vfree(standin_regions);
}

module_init(standin_init);
module_exit(standin_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Stand-in SPE unit for tests");

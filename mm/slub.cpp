/*
 * The object allocator in its start-up form: kmalloc() and the slab caches take their memory
 * from one static arena of pages, before (and independently of) any page allocator.
 *
 * Sizes are rounded up to a power of two, from 8 bytes.  Classes up to 2 KiB are carved out of
 * whole pages, so each object is naturally aligned; larger classes take naturally sized runs of
 * whole pages, page-aligned.  A per-page byte records the class of the page (or of the run it
 * starts), so kfree() and ksize() need no header.  Freed objects go on a free list of their
 * class and are reused for the next request of that class; the arena never shrinks.
 *
 * A slab cache is kmalloc() of its object size rounded up to its alignment: the natural
 * alignment of kmalloc() objects then gives every cache its alignment, up to a page.  The
 * constructor runs on every allocation, which leaves an object exactly as a fresh one.  Freed
 * objects are reused at once, also those of SLAB_TYPESAFE_BY_RCU caches: nothing reads them
 * concurrently while one processor runs without preemption.
 *
 * One processor: the free lists are protected by disabling interrupts.
 */
#include <norvu/kernel.h>
#include <norvu/irqflags.h>
#include <norvu/slab.h>
#include <norvu/string.h>

#define KMALLOC_MIN_SHIFT	3
#define KMALLOC_SHIFT_HIGH	11			/* the largest class carved from a page */
#define KMALLOC_SHIFT_MAX	25			/* KMALLOC_MAX_SIZE */
#define KMALLOC_PAGE_SHIFT	12
#define KMALLOC_PAGE_SIZE	(1UL << KMALLOC_PAGE_SHIFT)
#define KMALLOC_ARENA_SIZE	(16UL << 20)
#define KMALLOC_ARENA_PAGES	(KMALLOC_ARENA_SIZE / KMALLOC_PAGE_SIZE)

static_assert((1UL << KMALLOC_SHIFT_MAX) == KMALLOC_MAX_SIZE);
static_assert(ARCH_KMALLOC_MINALIGN == (1 << KMALLOC_MIN_SHIFT));

struct kmalloc_free_object {
	struct kmalloc_free_object *next;
};

static char kmalloc_arena[KMALLOC_ARENA_SIZE] __aligned(KMALLOC_PAGE_SIZE);
static unsigned long kmalloc_pages_used;
/* The class of each page that starts a run or holds small objects; 0: not handed out. */
static u8 kmalloc_page_shift[KMALLOC_ARENA_PAGES];
static struct kmalloc_free_object *kmalloc_free[KMALLOC_SHIFT_MAX + 1];

static unsigned int kmalloc_shift(size_t size)
{
	unsigned int shift = KMALLOC_MIN_SHIFT;

	while ((1UL << shift) < size)
		shift++;
	return shift;
}

/* @nr_pages fresh pages from the arena, or NULL.  Interrupts are disabled. */
static char *kmalloc_take_pages(unsigned long nr_pages, unsigned int shift)
{
	char *p;

	if (nr_pages > KMALLOC_ARENA_PAGES - kmalloc_pages_used)
		return nullptr;
	p = kmalloc_arena + kmalloc_pages_used * KMALLOC_PAGE_SIZE;
	kmalloc_page_shift[kmalloc_pages_used] = (u8)shift;
	kmalloc_pages_used += nr_pages;
	return p;
}

static void *kmalloc_class(unsigned int shift)
{
	struct kmalloc_free_object *obj;
	unsigned long irqflags;

	local_irq_save(irqflags);
	obj = kmalloc_free[shift];
	if (!obj) {
		if (shift <= KMALLOC_SHIFT_HIGH) {
			/* Carve a fresh page into objects of this class. */
			char *page = kmalloc_take_pages(1, shift);

			if (page) {
				for (unsigned long off = KMALLOC_PAGE_SIZE; off; ) {
					off -= 1UL << shift;
					obj = (struct kmalloc_free_object *)(page + off);
					obj->next = kmalloc_free[shift];
					kmalloc_free[shift] = obj;
				}
			}
		} else {
			obj = (struct kmalloc_free_object *)kmalloc_take_pages(
				1UL << (shift - KMALLOC_PAGE_SHIFT), shift);
			if (obj)
				obj->next = kmalloc_free[shift];
			kmalloc_free[shift] = obj;
		}
		obj = kmalloc_free[shift];
	}
	if (obj)
		kmalloc_free[shift] = obj->next;
	local_irq_restore(irqflags);
	return obj;
}

void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t flags, int node, unsigned long caller)
{
	void *p;

	if (!size)
		return ZERO_SIZE_PTR;
	if (size > KMALLOC_MAX_SIZE)
		return nullptr;
	p = kmalloc_class(kmalloc_shift(size));
	if (p && (flags & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}

void *__kmalloc_noprof(size_t size, gfp_t flags)
{
	return __kmalloc_node_track_caller_noprof(size, flags, NUMA_NO_NODE,
						  (unsigned long)__builtin_return_address(0));
}

void *__kmalloc_node_noprof(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node_track_caller_noprof(size, flags, node,
						  (unsigned long)__builtin_return_address(0));
}

/* The class of a kmalloc() object; anything else stops the kernel. */
static unsigned int kmalloc_object_shift(const void *objp)
{
	unsigned long off = (unsigned long)objp - (unsigned long)kmalloc_arena;
	unsigned int shift;

	if (off >= KMALLOC_ARENA_SIZE)
		panic("kfree: %#lx was not allocated by kmalloc", (unsigned long)objp);
	shift = kmalloc_page_shift[off / KMALLOC_PAGE_SIZE];
	if (!shift || (off & (min(1UL << shift, KMALLOC_PAGE_SIZE) - 1)))
		panic("kfree: %#lx is not the start of an object", (unsigned long)objp);
	return shift;
}

size_t ksize(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return 0;
	return 1UL << kmalloc_object_shift(objp);
}

void kfree(const void *objp)
{
	struct kmalloc_free_object *obj = (struct kmalloc_free_object *)objp;
	unsigned long irqflags;
	unsigned int shift;

	if (ZERO_OR_NULL_PTR(objp))
		return;
	shift = kmalloc_object_shift(objp);
	local_irq_save(irqflags);
	obj->next = kmalloc_free[shift];
	kmalloc_free[shift] = obj;
	local_irq_restore(irqflags);
}

void kfree_sensitive(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	memset((void *)objp, 0, ksize(objp));
	kfree(objp);
}

void *krealloc_noprof(const void *objp, size_t new_size, gfp_t flags)
{
	size_t old_size = ksize(objp);
	void *p;

	if (!new_size) {
		kfree(objp);
		return ZERO_SIZE_PTR;
	}
	if (new_size <= old_size) {
		if (flags & __GFP_ZERO)
			memset((char *)objp + new_size, 0, old_size - new_size);
		return (void *)objp;
	}
	p = __kmalloc_node_track_caller_noprof(new_size, flags, NUMA_NO_NODE,
					       (unsigned long)__builtin_return_address(0));
	if (!p)
		return nullptr;
	if (old_size)
		memcpy(p, objp, old_size);
	kfree(objp);
	return p;
}

void *__kvmalloc_node_noprof(size_t size, unsigned long align, gfp_t flags, int node)
{
	if (size > KMALLOC_MAX_SIZE)	/* also the all-ones size of an overflow */
		return nullptr;
	return __kmalloc_node_track_caller_noprof(size, flags, node,
						  (unsigned long)__builtin_return_address(0));
}

void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	return krealloc_noprof(p, size, flags);
}

void kvfree(const void *addr)
{
	kfree(addr);
}

struct kmem_cache {
	const char *name;
	unsigned int object_size;
	unsigned int size;		/* what is asked of kmalloc() */
	slab_flags_t flags;
	void (*ctor)(void *object);
};

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, slab_flags_t flags)
{
	struct kmem_cache *s;
	unsigned int align = args && args->align ? args->align : ARCH_KMALLOC_MINALIGN;

	if (flags & SLAB_HWCACHE_ALIGN)
		align = max(align, 64u);
	s = (struct kmem_cache *)__kmalloc_noprof(sizeof(*s), GFP_KERNEL | __GFP_ZERO);
	if (!s || !object_size || (align & (align - 1)) || align > KMALLOC_PAGE_SIZE) {
		kfree(s);
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: failed to create slab '%s'", name);
		return nullptr;
	}
	s->name = name;
	s->object_size = object_size;
	s->size = ALIGN(object_size, align);
	s->flags = flags;
	s->ctor = args ? args->ctor : nullptr;
	return s;
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	kfree(s);
}

unsigned int kmem_cache_size(struct kmem_cache *s)
{
	return s->object_size;
}

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags)
{
	void *p = __kmalloc_node_track_caller_noprof(s->size, flags, NUMA_NO_NODE,
						     (unsigned long)__builtin_return_address(0));

	if (p && s->ctor)
		s->ctor(p);
	return p;
}

void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t flags, int node)
{
	return kmem_cache_alloc_noprof(s, flags);
}

void kmem_cache_free(struct kmem_cache *s, void *objp)
{
	kfree(objp);
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++)
		kmem_cache_free(s, p[i]);
}

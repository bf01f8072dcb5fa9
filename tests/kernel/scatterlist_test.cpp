/*
 * Scatterlists in the kernel image: chained arrays and their walks, tables in chunks from
 * kmalloc() and from the start-up pools, copies through the mapping iterator over kernel
 * buffers, and a table filled from a kernel-segment iterator.
 */
#include <norvu/errno.h>
#include <norvu/ktest.h>
#include <norvu/scatterlist.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/uio.h>

KTEST(scatterlist, chained_arrays_walk_data_entries_only)
{
	static struct scatterlist a[4], b[3];
	static char buf[64];
	struct scatterlist *sg;
	unsigned int i, n = 0;

	sg_init_table(a, 4);
	sg_init_table(b, 3);
	sg_chain(a, 4, b);
	for_each_sg(a, sg, 6, i) {
		sg_set_buf(sg, buf + i, i + 1);
		n++;
	}
	KEXPECT_EQ(n, 6u);
	KEXPECT_TRUE(sg_is_chain(&a[3]));
	KEXPECT_EQ(sg_nents(a), 6);
	KEXPECT_EQ(sg_last(a, 6), &b[2]);
	KEXPECT_EQ(sg_next(&a[2]), &b[0]);
	KEXPECT_EQ(sg_nents_for_len(a, 0), 0);
	KEXPECT_EQ(sg_nents_for_len(a, 6), 3);		/* 1 + 2 + 3 */
	KEXPECT_EQ(sg_nents_for_len(a, 21), 6);
	KEXPECT_EQ(sg_nents_for_len(a, 22), -EINVAL);
	/* Entries reach kernel buffers through the direct map. */
	KEXPECT_EQ(sg_virt(&b[0]), __va(__pa(buf + 3)));
}

static struct scatterlist *ktest_chunk_alloc(unsigned int nents, gfp_t gfp)
{
	return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp);
}

static unsigned int ktest_chunks_freed;

static void ktest_chunk_free(struct scatterlist *sgl, unsigned int nents)
{
	ktest_chunks_freed++;
	kfree(sgl);
}

KTEST(scatterlist, tables_in_chunks)
{
	struct sg_table table;

	/* Chunks of 16: 15 + 15 + 10 data entries. */
	KASSERT_EQ(__sg_alloc_table(&table, 40, 16, nullptr, 0, GFP_KERNEL, ktest_chunk_alloc), 0);
	KEXPECT_EQ(table.orig_nents, 40u);
	KEXPECT_EQ(sg_nents(table.sgl), 40);
	KEXPECT_TRUE(sg_is_chain(&table.sgl[15]));
	ktest_chunks_freed = 0;
	__sg_free_table(&table, 16, 0, ktest_chunk_free, table.orig_nents);
	KEXPECT_EQ(ktest_chunks_freed, 3u);
	KEXPECT_TRUE(table.sgl == nullptr);

	/* From the pools, with the caller's own first chunk. */
	static struct scatterlist first[8];
	table.sgl = first;
	KASSERT_EQ(sg_alloc_table_chained(&table, 5, first, 8), 0);
	KEXPECT_EQ(table.sgl, first);
	KEXPECT_TRUE(sg_is_last(&first[4]));
	sg_free_table_chained(&table, 8);

	table.sgl = first;
	KASSERT_EQ(sg_alloc_table_chained(&table, 200, first, 8), 0);
	KEXPECT_EQ(table.sgl, first);
	KEXPECT_TRUE(sg_is_chain(&first[7]));
	KEXPECT_EQ(sg_nents(table.sgl), 200);
	sg_free_table_chained(&table, 8);

	struct scatterlist *chunk = sg_pool_alloc(9, GFP_ATOMIC);
	KASSERT_TRUE(chunk != nullptr);
	sg_pool_free(chunk, 9);
}

KTEST(scatterlist, copies_through_the_mapping_iterator)
{
	static char data[3 * 4096] __aligned(4096), out[3 * 4096];
	struct scatterlist sg[2];

	for (unsigned int k = 0; k < sizeof(data); k++)
		data[k] = (char)(k * 13 + 1);
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], data + 4000, 200);		/* crosses a page */
	sg_set_buf(&sg[1], data + 8192 + 7, 100);

	KEXPECT_EQ(sg_copy_to_buffer(sg, 2, out, sizeof(out)), 300ul);
	KEXPECT_EQ(memcmp(out, data + 4000, 200), 0);
	KEXPECT_EQ(memcmp(out + 200, data + 8199, 100), 0);
	KEXPECT_EQ(sg_pcopy_to_buffer(sg, 2, out, 10, 195), 10ul);
	KEXPECT_EQ(memcmp(out, data + 4195, 5), 0);
	KEXPECT_EQ(memcmp(out + 5, data + 8199, 5), 0);
	KEXPECT_EQ(sg_pcopy_to_buffer(sg, 2, out, 10, 300), 0ul);

	KEXPECT_EQ(sg_zero_buffer(sg, 2, 1000, 150), 150ul);
	KEXPECT_EQ(data[4149], (char)(4149 * 13 + 1));
	KEXPECT_EQ(data[4150], 0);
	KEXPECT_EQ(data[8199 + 99], 0);
	KEXPECT_EQ(data[8199 + 100], (char)((8199 + 100) * 13 + 1));
}

KTEST(scatterlist, table_from_kernel_segments)
{
	static char data[2 * 4096] __aligned(4096);
	static struct scatterlist ents[4];
	struct kvec kv = { data + 100, 5000 };
	struct sg_table table = { ents, 0, 0 };
	struct iov_iter it;

	sg_init_table(ents, 4);
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 5000);
	KEXPECT_EQ(extract_iter_to_sg(&it, 5000, &table, 4, 0), 5000l);
	KEXPECT_EQ(table.nents, 2u);
	KEXPECT_EQ(ents[0].length, 3996u);
	KEXPECT_EQ(ents[1].length, 1004u);
	KEXPECT_EQ(sg_virt(&ents[0]), __va(__pa(data + 100)));
	KEXPECT_EQ(sg_virt(&ents[1]), __va(__pa(data + 4096)));
	KEXPECT_EQ(iov_iter_count(&it), 0ul);
}

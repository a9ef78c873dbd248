// Weak stand-ins for the writer's segment steps, so the library links while
// the segment code is not in yet; the segment code's definitions replace them.
#include "smss_internal.h"

__attribute__((weak)) void smss__writer_seg_reset(smss__stor_dev *s, smss__cluster_writer *w) {
    const smss__cluster *pwc = w->pwc;
    smss_seg_info &p = w->curr_seg_w;
    p.data_len = 0;
    p.pos = s->stor_info.cluster_size - SMSS__SEG_INDEX_LEN * pwc->dsc.seg_cnt - pwc->dsc.free_sz;
    p.start_time = p.end_time = 0;
    p.flags = p.trigger = p.trigger1 = 0;
}

__attribute__((weak)) int32_t smss__seg_write_complete(smss__stor_dev *, smss__cluster_writer *w) {
    return w->curr_seg_w.data_len == 0 ? 0 : smss_err_fail;
}

__attribute__((weak)) int32_t smss__cluster_seg_index_flush(smss__stor_dev *, smss__cluster *pwc) {
    return pwc->seg_index_cache_w.cnt == 0 ? 0 : smss_err_write_fail;
}

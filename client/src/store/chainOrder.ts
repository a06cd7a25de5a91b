// The order of an RDM line as the user arranges it. The server keeps the order per node port
// and shows it from its next refresh on; the table follows the chain it reports.
import { signal } from '@preact/signals';

import { socket } from '../api/ws';
import { chainRequest } from '../live/chainOrder';
import { rereadLive } from './liveNetwork';

// The port group key ("<node id>#<port index>") whose order is being edited, or null.
export const editingChain = signal<string | null>(null);

export async function saveChainOrder(nodeId: string, portIndex: number, order: readonly string[]): Promise<string> {
  const reply = await socket.request<{ message?: string }>('network/reorder', {
    editDeviceOrder: { data: [chainRequest(nodeId, portIndex, order)] },
  });
  await rereadLive();
  return reply?.message ?? 'Reordering successful';
}

// The live network with the panel of one device beside it (the panel alone on a narrow
// window). Both routes render this one component, so opening, switching and closing the panel
// keeps the table as it was (scroll position, focus).
import { DevicePanel } from './DevicePanel';
import { LiveNetworkView } from './LiveNetworkView';

export function DeviceView({ id }: { id: string | null }) {
  return (
    <div class={id ? 'split with-panel' : 'split'}>
      <LiveNetworkView />
      {id && <DevicePanel id={id} />}
    </div>
  );
}

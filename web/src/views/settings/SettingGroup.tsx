// One card of the settings page: a heading with its icon, then the content.
import { useId, type ReactNode } from "react";
import { Icon, type IconName } from "../../shell/Icon";

export function SettingGroup(props: { icon: IconName; title: string; children?: ReactNode }) {
  const headingId = useId();
  return (
    <section className="setting-group" aria-labelledby={headingId}>
      <h2 id={headingId}>
        <Icon name={props.icon} />
        {props.title}
      </h2>
      <div>{props.children}</div>
    </section>
  );
}
